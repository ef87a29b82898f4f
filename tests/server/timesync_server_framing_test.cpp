// timesync-server's framing: one request is always one request. The real
// program on a loopback port.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

// Each malformed request from BadFramings gets exactly one 400, then the server closes the
// connection.
TEST(TimesyncServerFraming, EachBadFramingGetsOne400AndTheClose) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  for (const auto& [name, request] : BadFramings()) {
    SCOPED_TRACE(name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL keeps a server that has already closed from ending the test with SIGPIPE.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed);
    close(fd);
    // Exactly one status line: a second answer would mean that part of the bad request was read as
    // a request of its own.
    EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 400"}) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
  }
  // Counted as refusals, not as answers for a path.
  HttpReply metrics = Request(server.url("/metrics"));
  // This server has seen no other 400s, so the refusal counter must equal the number of bad
  // framings exactly.
  EXPECT_NE(metrics.body.find("timesync_requests_refused_total{status=\"400\"} " + std::to_string(BadFramings().size()) + "\n"),
            std::string::npos)
      << metrics.body;
  // The per-path counter for "other" stays 0, which shows that a refusal is not also counted as an
  // answer.
  EXPECT_NE(metrics.body.find("timesync_requests_total{path=\"other\",status=\"400\"} 0\n"), std::string::npos)
      << metrics.body;
  // After all the refusals, an ordinary request is still answered.
  EXPECT_EQ(Request(server.url("/do.asp")).status, 200);
}

// Well-framed requests of the kinds clients send.
TEST(TimesyncServerFraming, ProtocolCornersAreAnswered) {
  // A chunk extension is skipped with the body, 100-continue gets an interim answer before the
  // final one, and any other expectation gets 417. A later 1.x still needs Host, so without Host
  // it is 400. Two-digit minor versions are 400, and an authority with no path finds no route.
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* name;
    std::string request;
    // Every status line on the connection, in order.
    std::vector<std::string> statuses;
    std::vector<std::string> fields;  // in the answers, in this order
    // Whether the server ends the connection after its answers.
    bool closed;
  } cases[] = {
      {"chunked body with a short extension",
       "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\n\r\n",
       {"HTTP/1.1 405"}, {}, false},
      {"Expect: 100-continue", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
       {"HTTP/1.1 100", "HTTP/1.1 405"}, {}, false},
      {"another expectation", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: teapot\r\n\r\nhello",
       {"HTTP/1.1 417"}, {"Connection: close"}, true},
      {"HTTP/1.0 keep-alive, twice",
       "GET /do.asp HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /do.asp HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"HTTP/1.1 200", "HTTP/1.1 200"}, {"Connection: keep-alive", "Connection: keep-alive"}, false},
      {"HTTP/1.0 without keep-alive", "GET /do.asp HTTP/1.0\r\n\r\n", {"HTTP/1.1 200"}, {"Connection: close"}, true},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 200"}, {"Allow: GET, HEAD"}, false},
      {"an empty Host", "GET /do.asp HTTP/1.1\r\nHost:\r\n\r\n", {"HTTP/1.1 200"}, {}, false},
      {"a Host with a port", "GET /do.asp HTTP/1.1\r\nHost: [::1]:8086\r\n\r\n", {"HTTP/1.1 200"}, {}, false},
      // A later HTTP/1 minor version is read as 1.1; another major version is 505.
      {"HTTP/1.2", "GET /do.asp HTTP/1.2\r\nHost: x\r\n\r\n", {"HTTP/1.1 200"}, {}, false},
      {"HTTP/1.9 twice", "GET /do.asp HTTP/1.9\r\nHost: x\r\n\r\nGET /do.asp HTTP/1.9\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200", "HTTP/1.1 200"}, {}, false},
      {"HTTP/1.2 without Host", "GET /do.asp HTTP/1.2\r\n\r\n", {"HTTP/1.1 400"}, {"Connection: close"}, true},
      {"HTTP/1.10", "GET /do.asp HTTP/1.10\r\nHost: x\r\n\r\n", {"HTTP/1.1 400"}, {"Connection: close"}, true},
      {"HTTP/2.0 as text", "GET /do.asp HTTP/2.0\r\nHost: x\r\n\r\n", {"HTTP/1.1 505"}, {"Connection: close"}, true},
      {"HTTP/3.0 as text", "GET /do.asp HTTP/3.0\r\nHost: x\r\n\r\n", {"HTTP/1.1 505"}, {"Connection: close"}, true},
      {"HTTP/0.9 as text", "GET /do.asp HTTP/0.9\r\n\r\n", {"HTTP/1.1 505"}, {"Connection: close"}, true},
      {"an IPvFuture Host", "GET /do.asp HTTP/1.1\r\nHost: [v1.x:y]\r\n\r\n", {"HTTP/1.1 200"}, {}, false},
      {"an IPv6 literal in the target", "GET http://[::1]:8086/do.asp?a HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 200"},
       {}, false},
      {"a target with an authority only", "GET https://x:8086 HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 404"}, {}, false},
      // Trailer fields are held to the header's limits.
      {"a trailer field longer than a header field may be",
       "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Long: " + std::string(9000, 'a') +
           "\r\n\r\n",
       {"HTTP/1.1 400"}, {"Connection: close"}, true},
      {"more trailer fields than a header may have", [] {
         // Trailer fields come after the zero-size last chunk.
         std::string r = "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
         // 100 distinct names, X-0 to X-99, exceed the number of fields a header may have, so the
         // answer is 431.
         for (int i = 0; i < 100; ++i) r += "X-" + std::to_string(i) + ": a\r\n";
         return r + "\r\n";
       }(),
       {"HTTP/1.1 431"}, {"Connection: close"}, true},
      // ... and to the header's byte limit (16384 here), header and trailer together.
      {"trailer fields within the header's bytes",
       "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: " + std::string(6000, 'a') +
           "\r\nX-B: " + std::string(6000, 'b') + "\r\n\r\n",
       {"HTTP/1.1 405"}, {}, false},
      {"trailer fields past the header's bytes",
       "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: " + std::string(6000, 'a') +
           "\r\nX-B: " + std::string(6000, 'b') + "\r\nX-C: " + std::string(6000, 'c') + "\r\n\r\n",
       {"HTTP/1.1 431"}, {"Connection: close"}, true},
  };
  // In the two byte-limit cases the header is 62 bytes and each trailer field takes 6007. Two
  // fields come to about 12 KB, under 16384; a third brings the total to about 18 KB, over it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // Long enough for every answer; a connection kept open ends at the idle timeout, later.
    std::string reply = SendAndRead(server.port(), c.request, seconds{2}, closed);
    // Statuses are compared as a list, so an extra answer or a missing one both fail.
    EXPECT_EQ(StatusLines(reply), c.statuses) << reply;
    std::size_t at = 0;
    for (const auto& field : c.fields) {
      // The surrounding CR LF pairs match whole field lines only. Starting from the last match
      // keeps the order, so the two keep-alive fields must be found one after the other.
      at = reply.find("\r\n" + field + "\r\n", at);
      EXPECT_NE(at, std::string::npos) << field << " in " << reply;
      if (at == std::string::npos) break;
      // Moving one byte on skips this match, yet its closing CR LF can still open the next field.
      ++at;
    }
    EXPECT_EQ(closed, c.closed);
  }
}

// 16 KiB of header means 16 KiB, whether it comes at once or in pieces.
TEST(TimesyncServerFraming, HeaderLimitIsExactHoweverTheBytesArrive) {
  // The limit is given explicitly, so the boundary tested below is 16384.
  ServerProcess server({"--max-header-bytes", "16384"});
  ASSERT_NE(server.port(), 0);
  // The lambda builds a request of exactly `total` bytes, with the X-Last value filling whatever
  // the fixed parts leave.
  auto requestOf = [](std::size_t total) {
    std::string start = "GET /do.asp HTTP/1.1\r\nHost: x\r\n";
    std::string fields;
    for (int i = 0; i < 3; ++i) fields += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'f') + "\r\n";
    std::string last = "X-Last: ";
    // Here start is 31 bytes, the three fillers 4014 each and "X-Last: " 8, so fixed is 12085.
    // That leaves 4299 'l's for 16384 bytes and 4300 for 16385.
    std::size_t fixed = start.size() + fields.size() + last.size() + 4;  // its CR LF and the empty line
    return start + fields + last + std::string(total - fixed, 'l') + "\r\n\r\n";
  };
  struct Case {
    // A piece of 1 MiB sends the request at once; 1000 and 7 split it. Each size is tried at the
    // limit and one byte past it.
    std::size_t total, piece;
    const char* status;
  } cases[] = {
      {16384, 1 << 20, "HTTP/1.1 200"}, {16385, 1 << 20, "HTTP/1.1 431"}, {16384, 1000, "HTTP/1.1 200"},
      {16385, 1000, "HTTP/1.1 431"},    {16384, 7, "HTTP/1.1 200"},       {16385, 7, "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes in pieces of " + std::to_string(c.piece));
    std::string request = requestOf(c.total);
    ASSERT_EQ(request.size(), c.total);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    int one = 1;
    // TCP_NODELAY stops Nagle's algorithm from merging the small pieces, so they reach the server
    // as separate segments.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t at = 0; at < request.size(); at += c.piece) {
      send(fd, request.data() + at, std::min(c.piece, request.size() - at), MSG_NOSIGNAL);
      // With 7-byte pieces, `at` is a multiple of 700 every 100 pieces, and the 1 ms pause there
      // spreads the arrivals over many reads.
      if (c.piece < 1000 && at % 700 == 0) std::this_thread::sleep_for(milliseconds{1});
    }
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed, true);
    close(fd);
    // Only the start of the reply is checked: 200 at exactly 16384 bytes and 431 one byte past,
    // whatever the piece size.
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 80);
  }
}

}  // namespace
