// The rules of a request that Beast's parser leaves to its user, as plain
// functions over what the parser made of a header (or over the bytes buffered
// where a rule needs them): RFC 9112's framing (chunked as the only coding,
// never beside Content-Length), exactly one valid Host in HTTP/1.1, the limits
// of lines, fields and trailers, and what a failed read is told. Each returns
// its verdict; the session acts on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "serveroptions.h"

namespace requestcheck {

using Header = boost::beast::http::request_header<>;

// A chunk's size line with its extensions. Nothing here reads extensions; the
// limit keeps a line that never ends from being buffered without end.
constexpr std::size_t MaxChunkExtensionBytes = 4096;

// Refuses a chunk whose size line carries more extension bytes than allowed
// (the parser's chunk header callback).
struct ChunkExtensionLimit {
  void operator()(std::uint64_t, boost::beast::string_view extensions, boost::system::error_code& ec) const {
    if (extensions.size() > MaxChunkExtensionBytes) ec = boost::beast::http::error::bad_chunk_extension;
  }
};

// Empty lines before a request line are passed over (some clients send a
// CR LF after a body): how many of the buffered bytes they are.
std::size_t EmptyLinesBefore(std::string_view buffered);

// The blank line that ends a header is among the bytes buffered: the parser
// finishes (or refuses) the header from them alone.
bool HeaderBuffered(std::string_view buffered);

// Bytes of another request are buffered behind the one just read (pipelined).
bool NextRequestBuffered(std::string_view buffered);

// One field line as the parser hands it over, `name` pointing at its name
// among the bytes read. The parser hands a field over only once its whole
// section, up to the empty line, is buffered: the line ends at a line feed
// before that, and the byte after it is still there. obs-fold (a next line
// that begins with a space or tab) is refused, bad_value: Beast would join the
// lines, and a reader in front that does not would frame the request otherwise.
// A trailer field (`inTrailer`) also counts against `trailerRoom`, what the
// header left of the header's byte limit (header_limit when it does not fit).
boost::system::error_code CheckFieldLine(const char* name, bool inTrailer, std::size_t& trailerRoom);

// What stands between the brackets of an IP-literal: an IPv6 address, or
// IPvFuture ("v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )). Never empty.
bool IsIpLiteral(std::string_view inside);

// uri-host [ ":" port ], the host a reg-name or an IP literal; empty is allowed
// (a target without an authority).
bool IsValidHost(std::string_view host);

// A target in absolute form ("http://host/do.asp", either scheme in any case)
// names its host in place of Host: that authority must be a host, not empty,
// without userinfo. Any other target has none to check.
bool IsValidTargetAuthority(std::string_view target);

// The header just read: 0 when the request goes on; else the status it is
// told. The request line's and each field's length (414, 400), the number of
// fields (431), Transfer-Encoding only "chunked", alone, in HTTP/1.1 and never
// beside Content-Length (400), exactly one valid Host in HTTP/1.1 and a valid
// authority in an absolute target (400).
int CheckHeader(const Header& request, const ConnectionLimits& limits);

// A chunked body's trailer fields have joined the header's: held to the same
// limits of count and length. 0, or the status.
int CheckTrailer(const Header& request, const ConnectionLimits& limits);

// What "Expect" asks before the body is read.
enum class Expectation { None, Continue, Refused };
Expectation ExpectationOf(const Header& request);

// The header limit was met before the request line ended: the parser has not
// taken it (`requestLineParsed` false), and no line end is within the request
// line's limit of the buffered bytes.
bool RequestLineUnfinished(bool requestLineParsed, std::string_view buffered, std::size_t maxRequestLine);

// Beast reads HTTP/1.0 and 1.1 only; for a request line it refused as
// bad_version: a later HTTP/1 minor version is read as 1.1, the highest this
// server speaks, another major version is 505.
struct VersionVerdict {
  int status = 0;                 // 505, or 0
  std::size_t readAs11At = 0;     // > 0: the buffered byte to make '1' before reading again
};
// status 0 and readAs11At 0: the request line is bad in itself.
VersionVerdict OtherVersion(std::string_view buffered);

// A read of a request that failed on its own (not by the request's deadline):
// the status it is told, or 0 when the connection closes without an answer.
// `requestLineUnfinished` is RequestLineUnfinished's verdict, asked only for
// a header limit met.
int StatusOfReadError(const boost::system::error_code& ec, bool requestLineUnfinished);

}  // namespace requestcheck
