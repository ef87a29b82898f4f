/*
 * Checks the rules of a request that Beast's parser leaves open, each as a free function that
 * returns a verdict and keeps no state. CheckFieldLine runs per field while the parser reads.
 * CheckHeader and CheckTrailer run on the finished header or trailer. ExpectationOf runs before
 * the body. OtherVersion, RequestLineUnfinished and StatusOfReadError turn a failed read into the
 * status the client is told. Host and authority checks go through IsValidHost, which IsIpLiteral
 * and the reg-name byte table serve.
 */
#include "requestcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>

namespace requestcheck {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Only space and tab are trimmed, the optional whitespace around a field value.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t EmptyLinesBefore(std::string_view buffered) {
  std::size_t n = 0;
  while (n < buffered.size() && (buffered[n] == '\r' || buffered[n] == '\n')) ++n;
  return n;
}

bool HeaderBuffered(std::string_view buffered) { return buffered.find("\r\n\r\n") != std::string_view::npos; }

bool NextRequestBuffered(std::string_view buffered) {
  // A buffer of nothing but CR and LF is not a next request, matching what EmptyLinesBefore passes
  // over.
  return buffered.find_first_not_of("\r\n") != std::string_view::npos;
}

error_code CheckFieldLine(const char* name, bool inTrailer, std::size_t& trailerRoom) {
  const char* end = name;
  while (*end != '\n') ++end;
  // end[1] is the byte after the line feed; the parser buffered the whole section, so it exists.
  if (end[1] == ' ' || end[1] == '\t') return http::error::bad_value;
  if (inTrailer) {
    // This line and the empty line that ends the trailer section.
    const std::size_t bytes = static_cast<std::size_t>(end + 1 - name) + 2;
    if (bytes > trailerRoom) return http::error::header_limit;
    trailerRoom -= bytes - 2;
  }
  return {};
}

bool IsIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    const std::size_t dot = inside.find('.');
    // dot < 2 means no hex digit after 'v'; dot + 1 == size means nothing after the dot.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    for (char c : inside.substr(dot + 1))
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~!$&'()*+,;=:").find(c) == std::string_view::npos)
        return false;
    return true;
  }
  // The size check leaves room for the NUL that inet_pton needs in the zeroed copy.
  if (inside.empty() || inside.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN] = {};
  inside.copy(text, inside.size());
  in6_addr address{};
  return inet_pton(AF_INET6, text, &address) == 1;
}

// A byte of a host's registered name (RFC 3986 reg-name: unreserved,
// sub-delims and the percent of an escape), by table: this runs for every request.
constexpr bool IsRegNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Built at compile time, so each host byte is one lookup.
constexpr std::array<bool, 256> RegNameBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsRegNameByte(static_cast<unsigned char>(c));
  return table;
}();

bool IsValidHost(std::string_view host) {
  std::size_t end = host.size();
  if (!host.empty() && host.front() == '[') {
    end = host.find(']');
    if (end == std::string_view::npos || !IsIpLiteral(host.substr(1, end - 1))) return false;
    // end now points past ']', where only a ':' port may follow.
    ++end;
  } else {
    // The reg-name runs to the first colon and may be empty.
    end = host.find(':');
    if (end == std::string_view::npos) end = host.size();
    for (char c : host.substr(0, end))
      if (!RegNameBytes[static_cast<unsigned char>(c)]) return false;
  }
  if (end == host.size()) return true;
  if (host[end] != ':') return false;
  // The port may be empty: "a:" passes, "a:8x" fails.
  for (char c : host.substr(end + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsValidTargetAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    // The authority ends at the first '/', '?' or '#'; a target with neither scheme passes
    // unchecked.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A leading ':' is a port with no host.
    return !authority.empty() && authority.find('@') == std::string_view::npos && authority.front() != ':' &&
           IsValidHost(authority);
  }
  return true;
}

int CheckHeader(const Header& request, const ConnectionLimits& limits) {
  // The 9 is " HTTP/1.x"; the CR LF is not counted.
  std::size_t line = request.method_string().size() + 1 + request.target().size() + 9;
  if (line > limits.maxRequestLine) return 414;
  std::size_t count = 0, hosts = 0, codings = 0;
  bool validHost = true, chunked = false;
  for (const auto& field : request) {
    ++count;
    // A field line is its name, ": " and its value.
    if (field.name_string().size() + 2 + field.value().size() > limits.maxHeaderLine) return 400;
    if (field.name() == http::field::host) {
      ++hosts;
      validHost = validHost && IsValidHost(TrimSpace(View(field.value())));
    } else if (field.name() == http::field::transfer_encoding) {
      ++codings;
      // One "gzip, chunked" field is not "chunked", so it is refused below.
      chunked = beast::iequals(TrimSpace(View(field.value())), "chunked");
    }
  }
  if (count > limits.maxHeaderCount) return 431;
  if (codings > 0 && (codings > 1 || !chunked || request.version() < 11 ||
                      request.count(http::field::content_length) > 0))
    return 400;
  // HTTP/1.0 may send any number of Host fields, valid or not.
  if (request.version() >= 11 && (hosts != 1 || !validHost)) return 400;
  if (!IsValidTargetAuthority(View(request.target()))) return 400;
  return 0;
}

int CheckTrailer(const Header& request, const ConnectionLimits& limits) {
  std::size_t count = 0;
  for (const auto& field : request) {
    ++count;
    if (field.name_string().size() + 2 + field.value().size() > limits.maxHeaderLine) return 400;
  }
  return count > limits.maxHeaderCount ? 431 : 0;
}

Expectation ExpectationOf(const Header& request) {
  auto expect = request.find(http::field::expect);
  // Expect means nothing before HTTP/1.1.
  if (expect == request.end() || request.version() < 11) return Expectation::None;
  if (!beast::iequals(TrimSpace(View(expect->value())), "100-continue")) return Expectation::Refused;
  return Expectation::Continue;
}

bool RequestLineUnfinished(bool requestLineParsed, std::string_view buffered, std::size_t maxRequestLine) {
  if (requestLineParsed) return false;
  // The +2 lets a line of exactly maxRequestLine bytes show its CR LF.
  return buffered.substr(0, maxRequestLine + 2).find('\n') == std::string_view::npos;
}

VersionVerdict OtherVersion(std::string_view text) {
  const std::size_t target = text.find(' ');
  const std::size_t version = target == std::string_view::npos ? target : text.find(' ', target + 1);
  // For "GET / HTTP/1.2\r\n", target is 3 and version is 5, and the token is "HTTP/1.2".
  if (version == std::string_view::npos || text.size() < version + 9) return {};
  std::string_view token = text.substr(version + 1, 8);
  const bool digits = token.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(token[5])) &&
                      token[6] == '.' && std::isdigit(static_cast<unsigned char>(token[7]));
  // The version must end the text or be followed by CR.
  const bool ends = text.size() == version + 9 || text[version + 9] == '\r';
  if (!digits || !ends) return {};
  // A major version other than 1 gets 505.
  if (token[5] != '1') return {505, 0};
  // HTTP/1.0 and 1.1 were not refused for their version, so the line is bad in itself.
  if (token[7] < '2') return {};
  // In the example, 13 is the index of the minor digit '2'.
  return {0, version + 8};
}

int StatusOfReadError(const error_code& ec, bool requestLineUnfinished) {
  // A limit met inside the request line is 414; met in the fields, 431.
  if (ec == http::error::header_limit) return requestLineUnfinished ? 414 : 431;
  if (ec == http::error::body_limit) return 413;
  // A client that closed before or during a request gets no answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  // Anything else Beast's parser found (bad syntax, bad framing, a chunk line
  // longer than the buffer) is a request that cannot be read.
  if (ec.category() == error_code(http::error::header_limit).category() || ec == http::error::buffer_overflow) return 400;
  return 0;
}

}  // namespace requestcheck
