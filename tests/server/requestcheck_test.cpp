// The request rules the server keeps beside Beast's parser, one row per rule:
// what each verdict is for a header, a field line, the buffered bytes or a
// failed read.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "requestcheck.h"

namespace {

namespace http = boost::beast::http;
using namespace requestcheck;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds the header the checks take from its parts. The version follows Beast's numbering, so 11
// is HTTP/1.1 and 10 is HTTP/1.0. Fields are inserted one at a time in the order given, so a row
// can name a field twice, as the two-Host and two-Transfer-Encoding rows do.
Header MakeHeader(const std::string& method, const std::string& target, unsigned version, const Fields& fields) {
  Header h;
  h.method_string(method);
  h.target(target);
  h.version(version);
  for (const auto& [name, value] : fields) h.insert(name, value);
  return h;
}

// These limits are small enough that a row reaches each edge with short strings: a 64-byte request
// line, a 40-byte field line and four fields. Every other limit keeps the value ConnectionLimits
// starts with.
ConnectionLimits SmallLimits() {
  ConnectionLimits limits;
  limits.maxRequestLine = 64;
  limits.maxHeaderLine = 40;
  limits.maxHeaderCount = 4;
  return limits;
}

TEST(RequestCheck, HeaderVerdicts) {
  // The run of 'a' is 64 - 4 - 9 = 51 long, so the target is 52 bytes and the request line is one
  // byte over the 64 of SmallLimits. The row using it expects 414 rather than the 400 of other
  // refusals. Dropping one 'a' gives 4 + 51 + 9 = 64, which must still pass, so the pair pins the
  // comparison to the exact limit.
  const std::string longTarget = "/" + std::string(64 - 4 - 9, 'a');  // "GET " + target + " HTTP/1.1" = 65
  const std::string fittingTarget = longTarget.substr(0, longTarget.size() - 1);  // 64: at the limit
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    unsigned version;
    // A field line counts as name, ': ' and value. X-Long with 32 bytes of value is 6 + 2 + 32 =
    // 40, at the limit and accepted. With 33 bytes it is 41 and gives 400.
    Fields fields;
    // Zero means CheckHeader lets the request through; any other value is the status it is refused
    // with. Host counts among the fields, so Host plus A, B and C fill the four allowed, and
    // adding D gives 431.
    int status;
  } cases[] = {
      {"a plain request", "GET", "/do.asp", 11, {{"Host", "example.com"}}, 0},
      {"HTTP/1.0 needs no Host", "GET", "/do.asp", 10, {}, 0},
      {"HTTP/1.1 without Host", "GET", "/do.asp", 11, {}, 400},
      {"two Hosts", "GET", "/do.asp", 11, {{"Host", "a"}, {"Host", "a"}}, 400},
      {"an empty Host", "GET", "/do.asp", 11, {{"Host", ""}}, 0},
      {"Host with a port", "GET", "/do.asp", 11, {{"Host", "example.com:8086"}}, 0},
      {"Host with spaces around it", "GET", "/do.asp", 11, {{"Host", " \texample.com "}}, 0},
      {"Host with userinfo", "GET", "/do.asp", 11, {{"Host", "user@example.com"}}, 400},
      {"Host with a port not a number", "GET", "/do.asp", 11, {{"Host", "example.com:80x"}}, 400},
      {"Host an IPv6 literal", "GET", "/do.asp", 11, {{"Host", "[::1]:8086"}}, 0},
      {"Host an IPv6 literal unclosed", "GET", "/do.asp", 11, {{"Host", "[::1:8086"}}, 400},
      {"Host a bad IPv6 literal", "GET", "/do.asp", 11, {{"Host", "[::g]"}}, 400},
      {"Host empty brackets", "GET", "/do.asp", 11, {{"Host", "[]"}}, 400},
      {"Host IPvFuture", "GET", "/do.asp", 11, {{"Host", "[vFE.a:b]"}}, 0},
      {"Host IPvFuture without digits", "GET", "/do.asp", 11, {{"Host", "[v.a]"}}, 400},
      {"Host IPvFuture with nothing after the dot", "GET", "/do.asp", 11, {{"Host", "[v1.]"}}, 400},
      {"Host after a bad one", "GET", "/do.asp", 11, {{"Host", "a b"}, {"X", "1"}}, 400},
      {"an invalid Host in HTTP/1.0", "GET", "/do.asp", 10, {{"Host", "a b"}}, 0},
      {"chunked", "POST", "/do.asp", 11, {{"Host", "a"}, {"Transfer-Encoding", " Chunked "}}, 0},
      {"a coding other than chunked", "POST", "/do.asp", 11, {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, 400},
      {"codings in a list", "POST", "/do.asp", 11, {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}, 400},
      {"Transfer-Encoding twice", "POST", "/do.asp", 11,
       {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"chunked in HTTP/1.0", "POST", "/do.asp", 10, {{"Transfer-Encoding", "chunked"}}, 400},
      {"chunked beside Content-Length", "POST", "/do.asp", 11,
       {{"Host", "a"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, 400},
      {"Content-Length alone", "POST", "/do.asp", 11, {{"Host", "a"}, {"Content-Length", "3"}}, 0},
      {"a request line at its limit", "GET", fittingTarget, 11, {{"Host", "a"}}, 0},
      {"a request line past its limit", "GET", longTarget, 11, {{"Host", "a"}}, 414},
      {"a field line at its limit", "GET", "/", 11, {{"Host", "a"}, {"X-Long", std::string(40 - 8, 'v')}}, 0},
      {"a field line past its limit", "GET", "/", 11, {{"Host", "a"}, {"X-Long", std::string(40 - 7, 'v')}}, 400},
      {"fields at their count", "GET", "/", 11, {{"Host", "a"}, {"A", "1"}, {"B", "2"}, {"C", "3"}}, 0},
      {"fields past their count", "GET", "/", 11, {{"Host", "a"}, {"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}, 431},
      {"an absolute target", "GET", "http://example.com/do.asp", 11, {{"Host", "a"}}, 0},
      {"an absolute target, scheme in capitals", "GET", "HTTPS://[::1]:443/do.asp", 11, {{"Host", "a"}}, 0},
      {"an absolute target with a query and no path", "GET", "http://example.com?x", 11, {{"Host", "a"}}, 0},
      {"an absolute target with userinfo", "GET", "http://user@example.com/do.asp", 11, {{"Host", "a"}}, 400},
      {"an absolute target without a host", "GET", "http:///do.asp", 11, {{"Host", "a"}}, 400},
      {"an absolute target with a port only", "GET", "http://:80/do.asp", 11, {{"Host", "a"}}, 400},
      {"an absolute target with a bad IP literal", "GET", "http://[1.2.3.4]/", 11, {{"Host", "a"}}, 400},
      {"an absolute target in HTTP/1.0", "GET", "http://user@x/", 10, {}, 400},
      {"an origin target with an @", "GET", "/a@b", 11, {{"Host", "a"}}, 0},
  };
  const ConnectionLimits limits = SmallLimits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckHeader(MakeHeader(c.method, c.target, c.version, c.fields), limits), c.status);
  }
}

// CheckTrailer applies the field-line and field-count limits to the header and trailer fields
// taken together. With the same SmallLimits, 33 bytes of X-Long value make a 41-byte line and 400,
// and five fields give 431. Method and target stay POST /, so only the fields can decide.
TEST(RequestCheck, TrailerVerdicts) {
  struct Case {
    const char* name;
    Fields fields;  // the header's and the trailer's together
    int status;
  } cases[] = {
      {"within the limits", {{"Host", "a"}, {"Expires", "0"}}, 0},
      {"a field line past its limit", {{"Host", "a"}, {"X-Long", std::string(40 - 7, 'v')}}, 400},
      {"fields past their count", {{"Host", "a"}, {"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}, 431},
  };
  const ConnectionLimits limits = SmallLimits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckTrailer(MakeHeader("POST", "/", 11, c.fields), limits), c.status);
  }
}

// ExpectationOf reads only the Expect field. 100-continue is recognised in any letter case and
// with spaces around it, any other value is Refused, and in HTTP/1.0 the field is not looked at.
// The Continue row has no Host, so this verdict does not depend on one.
TEST(RequestCheck, ExpectVerdicts) {
  struct Case {
    const char* name;
    unsigned version;
    Fields fields;
    Expectation expectation;
  } cases[] = {
      {"no Expect", 11, {{"Host", "a"}}, Expectation::None},
      {"100-continue", 11, {{"Expect", " 100-Continue "}}, Expectation::Continue},
      {"anything else", 11, {{"Expect", "200-ok"}}, Expectation::Refused},
      {"in HTTP/1.0, not read", 10, {{"Expect", "200-ok"}}, Expectation::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpectationOf(MakeHeader("POST", "/", c.version, c.fields)), c.expectation);
  }
}

// A field line as the parser hands it over: its name among the bytes read, the
// whole section up to its empty line after it.
TEST(RequestCheck, FieldLineVerdicts) {
  // room is the byte budget left for trailer fields. It is passed by reference and reduced by each
  // trailer line taken. Header fields (inTrailer false) leave it at 0, untouched.
  struct Case {
    const char* name;
    const char* bytes;  // from the field's name on
    bool inTrailer;
    std::size_t room;
    boost::system::error_code verdict;
    // Worked from the rows: 'X: a\r\n' is 6 bytes, so 100 becomes 94. With 8, the line and the 2
    // bytes of its empty line just fit, and 2 is left. With 7 they do not fit, and header_limit
    // comes back with the room unchanged. A refused fold also leaves the room as it was.
    std::size_t roomAfter;
  } cases[] = {
      {"a header field", "Host: a\r\n\r\n", false, 0, {}, 0},
      {"obs-fold by a space", "X: a\r\n b\r\n\r\n", false, 0, http::error::bad_value, 0},
      {"obs-fold by a tab", "X: a\r\n\tb\r\n\r\n", false, 0, http::error::bad_value, 0},
      {"obs-fold after a bare line feed", "X: a\n b\r\n\r\n", false, 0, http::error::bad_value, 0},
      {"a trailer field taking its line", "X: a\r\n\r\n", true, 100, {}, 94},
      {"a trailer field with its empty line just fitting", "X: a\r\n\r\n", true, 8, {}, 2},
      {"a trailer field past the room", "X: a\r\n\r\n", true, 7, http::error::header_limit, 7},
      {"obs-fold in a trailer", "X: a\r\n b\r\n\r\n", true, 100, http::error::bad_value, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own copy, so it starts from its own room and the value after shows only
    // what this one call took.
    std::size_t room = c.room;
    EXPECT_EQ(CheckFieldLine(c.bytes, c.inTrailer, room), c.verdict);
    EXPECT_EQ(room, c.roomAfter);
  }
}

// EmptyLinesBefore counts the leading CR and LF bytes, not lines: '\r\n\n\r' gives 4. By these
// rows, HeaderBuffered is true once CR LF CR LF appears, even when that is only the leading empty
// lines, and a header ended by bare line feeds does not count. NextRequestBuffered is true once
// any byte other than those empty-line bytes is there.
TEST(RequestCheck, BufferedBytesVerdicts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t emptyLines;
    bool headerBuffered, nextRequest;
  } cases[] = {
      {"nothing", "", 0, false, false},
      {"empty lines only", "\r\n\n\r", 4, false, false},
      {"empty lines before a request", "\r\n\r\nGET / HTTP/1.1\r\n", 4, true, true},
      {"a whole header", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, true, true},
      {"a header ending in bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", 0, false, true},
      {"half a header", "GET / HTTP/1.1\r\nHost:", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmptyLinesBefore(c.bytes), c.emptyLines);
    EXPECT_EQ(HeaderBuffered(c.bytes), c.headerBuffered);
    EXPECT_EQ(NextRequestBuffered(c.bytes), c.nextRequest);
  }
}

// RequestLineUnfinished is called with a limit of 64. Once the parser has taken the line, the
// answer is false whatever the bytes. Otherwise 'GET /' plus 59 bytes is a 64-byte line whose CR
// LF ends at byte 66, which counts as finished. 61 bytes make a 66-byte line ending at 68, which
// is unfinished, as is a line with no end at all.
TEST(RequestCheck, UnfinishedRequestLine) {
  struct Case {
    const char* name;
    bool parsed;
    std::string bytes;
    bool unfinished;
  } cases[] = {
      {"taken by the parser", true, std::string(100, 'a'), false},
      {"no line end in reach", false, "GET /" + std::string(100, 'a'), true},
      {"a line end within the limit and its CR LF", false, "GET /" + std::string(59, 'a') + "\r\n", false},
      {"a line end just past it", false, "GET /" + std::string(61, 'a') + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestLineUnfinished(c.parsed, c.bytes, 64), c.unfinished);
  }
}

// With major 1 and a single minor digit other than 0 or 1, OtherVersion returns status 0 and the
// offset of that digit: in 'GET / HTTP/1.2' the 2 is byte 13, and in the /do.asp line it is byte
// 19, even without CR LF. Another major digit gives 505. Every other form gives 0 and 0: 1.0, 1.1,
// two minor digits, a letter, another scheme, lowercase, or no version.
TEST(RequestCheck, OtherVersions) {
  struct Case {
    const char* bytes;
    int status;
    std::size_t readAs11At;
  } cases[] = {
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", 0, 13},
      {"GET /do.asp HTTP/1.9\r\n", 0, 19},
      {"GET / HTTP/1.2", 0, 13},
      {"GET / HTTP/2.0\r\n", 505, 0},
      {"GET / HTTP/9.1\r\n", 505, 0},
      {"GET / HTTP/1.0\r\n", 0, 0},
      {"GET / HTTP/1.1\r\n", 0, 0},
      {"GET / HTTP/1.10\r\n", 0, 0},
      {"GET / HTTP/1.x\r\n", 0, 0},
      {"GET / HTTPS/1.2\r\n", 0, 0},
      {"GET / http/1.2\r\n", 0, 0},
      {"GET /\r\n", 0, 0},
      {"GET\r\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const VersionVerdict v = OtherVersion(c.bytes);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.readAs11At, c.readAs11At);
  }
}

// StatusOfReadError maps a failed read to the answer sent. A result of 0 closes without one, as
// for the end of the stream before or inside a request and for a socket error. header_limit
// becomes 414 when the request line was unfinished and 431 otherwise, body_limit becomes 413, and
// the parse errors in these rows become 400.
TEST(RequestCheck, ReadErrorVerdicts) {
  struct Case {
    const char* name;
    boost::system::error_code ec;
    bool lineUnfinished;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"header limit, the request line unfinished", http::error::header_limit, true, 414},
      {"header limit", http::error::header_limit, false, 431},
      {"body limit", http::error::body_limit, false, 413},
      {"the end before a request", http::error::end_of_stream, false, 0},
      {"the end inside a request", http::error::partial_message, false, 0},
      {"bad syntax", http::error::bad_method, false, 400},
      {"a refused field", http::error::bad_value, false, 400},
      {"a bad version", http::error::bad_version, false, 400},
      {"a long chunk extension", http::error::bad_chunk_extension, false, 400},
      {"a line longer than the buffer", http::error::buffer_overflow, false, 400},
      {"a socket error", boost::system::error_code(ECONNRESET, boost::system::system_category()), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOfReadError(c.ec, c.lineUnfinished), c.status);
  }
}

// ChunkExtensionLimit is called as a chunk-header handler with a size, the extension text and an
// error code to set. Extensions of exactly MaxChunkExtensionBytes pass; one byte more sets
// bad_chunk_extension, which StatusOfReadError above turns into 400.
TEST(RequestCheck, ChunkExtensions) {
  struct Case {
    std::size_t bytes;
    bool refused;
  } cases[] = {{0, false}, {MaxChunkExtensionBytes, false}, {MaxChunkExtensionBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string extensions(c.bytes, 'x');
    boost::system::error_code ec;
    ChunkExtensionLimit{}(5, extensions, ec);
    EXPECT_EQ(ec == http::error::bad_chunk_extension, c.refused);
  }
}

}  // namespace
