// The bytes an answer goes out as. The header is rendered by Beast's fields
// writer, which Beast does not document: each row pins what it renders for an
// answer the server gives, so that a Boost whose rendering differs fails here
// rather than on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>

#include "service.h"
#include "wire.h"

namespace {

namespace http = boost::beast::http;
using namespace std::chrono;

// 2026-01-02 03:04:05 UTC, a Friday.
const system_clock::time_point Now = sys_days{year{2026} / January / 2} + hours(3) + minutes(4) + seconds(5);
const std::string Date = "Date: Fri, 02 Jan 2026 03:04:05 GMT\r\n";
const std::string Start = "Server: timesync-server\r\n" + Date + "Content-Type: text/plain; charset=UTF-8\r\n";
const std::string NoCache = "Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\nExpires: 0\r\n";

std::string Rendered(Response& response) {
  boost::beast::flat_buffer out;
  out.commit(boost::asio::buffer_copy(out.prepare(5), boost::asio::buffer("stale", 5)));
  EXPECT_TRUE(RenderAnswer(response, out));
  return boost::beast::buffers_to_string(out.data());
}

TEST(ServerWire, AnswersAsRendered) {
  ServerOptions options;
  Service service(options, MakeAnswerTail(options), [] { return ClockSync{true, 1500, 20000}; });
  ServiceThreadCache cache;
  struct Case {
    const char* name;
    std::function<void(Response&)> make;
    std::string bytes;
  } cases[] = {
      {"200 with a body, kept alive",
       [&](Response& r) { service.Respond({Method::Get, "/health", true}, Now, cache, r); },
       "HTTP/1.1 200 OK\r\n" + Start + NoCache + "Content-Length: 13\r\n\r\nsynchronized\n"},
      {"200 to HEAD: its length, no body",
       [&](Response& r) { service.Respond({Method::Head, "/health", true}, Now, cache, r); },
       "HTTP/1.1 200 OK\r\n" + Start + NoCache + "Content-Length: 13\r\n\r\n"},
      {"200, the connection closed after it",
       [&](Response& r) { service.Respond({Method::Get, "/health", false}, Now, cache, r); },
       "HTTP/1.1 200 OK\r\n" + Start + "Connection: close\r\n" + NoCache + "Content-Length: 13\r\n\r\nsynchronized\n"},
      {"200 to HTTP/1.0, kept alive as told",
       [&](Response& r) {
         service.Respond({Method::Get, "/health", true}, Now, cache, r);
         r.set(http::field::connection, "keep-alive");
       },
       "HTTP/1.1 200 OK\r\n" + Start + NoCache + "Content-Length: 13\r\nConnection: keep-alive\r\n\r\nsynchronized\n"},
      {"404", [&](Response& r) { service.Respond({Method::Get, "/nothing", true}, Now, cache, r); },
       "HTTP/1.1 404 Not Found\r\n" + Start + "Content-Length: 14\r\n\r\n404 Not Found\n"},
      {"405 with Allow", [&](Response& r) { service.Respond({Method::OtherKnown, "/do.asp", true}, Now, cache, r); },
       "HTTP/1.1 405 Method Not Allowed\r\n" + Start +
           "Allow: GET, HEAD\r\nContent-Length: 23\r\n\r\n405 Method Not Allowed\n"},
      {"OPTIONS *", [&](Response& r) { service.AnswerOptions(true, Now, cache, r); },
       "HTTP/1.1 200 OK\r\n" + Start + "Allow: GET, HEAD\r\nContent-Length: 0\r\n\r\n"},
      {"400, closed", [&](Response& r) { service.Refuse(400, Now, cache, r); },
       "HTTP/1.1 400 Bad Request\r\n" + Start + "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n"},
      {"408, closed", [&](Response& r) { service.Refuse(408, Now, cache, r); },
       "HTTP/1.1 408 Request Timeout\r\n" + Start + "Connection: close\r\nContent-Length: 20\r\n\r\n408 Request Timeout\n"},
      {"505, closed", [&](Response& r) { service.Refuse(505, Now, cache, r); },
       "HTTP/1.1 505 HTTP Version Not Supported\r\n" + Start +
           "Connection: close\r\nContent-Length: 31\r\n\r\n505 HTTP Version Not Supported\n"},
      {"304 without a body",
       [](Response& r) {
         r.version(11);
         r.result(http::status::not_modified);
         r.set(http::field::server, "timesync-server");
         r.set(http::field::date, "Fri, 02 Jan 2026 03:04:05 GMT");
       },
       "HTTP/1.1 304 Not Modified\r\nServer: timesync-server\r\n" + Date + "\r\n"},
      {"chunked, through the serializer",
       [](Response& r) {
         r.version(11);
         r.result(http::status::ok);
         r.body() = "abc";
         r.chunked(true);
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    c.make(response);
    EXPECT_EQ(Rendered(response), c.bytes);
  }
}

}  // namespace
