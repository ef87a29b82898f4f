// The bytes an answer goes out as. The header is written by hand from the
// response's fields: each row pins what it renders for an answer the server
// gives, and checks it against what Beast's own serializer writes for the same
// response, so that a Boost whose rendering differs fails here rather than on
// the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>

#include "service.h"
#include "wire.h"

// Allocations counted while a test asks: an answer like the last one must make
// none for its header.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC, seeing new inlined beside free,
// takes them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
    bool byService = true;  // false: fields set by hand, on a fresh response only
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
       "HTTP/1.1 304 Not Modified\r\nServer: timesync-server\r\n" + Date + "\r\n", false},
      {"chunked, through the serializer",
       [](Response& r) {
         r.version(11);
         r.result(http::status::ok);
         r.body() = "abc";
         r.chunked(true);
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    c.make(response);
    EXPECT_EQ(Rendered(response), c.bytes);
    std::ostringstream serialized;
    serialized << response;
    EXPECT_EQ(serialized.str(), c.bytes) << "as Beast's serializer writes it";
  }
  // A serving thread answers every request in one response, which keeps its
  // fields between answers: each answer after any other is the same bytes, in
  // either order, and after itself.
  Response reused;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[pass == 0 ? k : std::size(cases) - 1 - k];
      if (!c.byService) continue;
      SCOPED_TRACE(std::string(c.name) + (pass == 0 ? ", after the one above" : ", after the one below"));
      for (int again = 0; again < 2; ++again) {
        c.make(reused);
        EXPECT_EQ(Rendered(reused), c.bytes);
      }
    }
  }
}

// The answer of a new second, and one with a body of another length, in the
// response of the one before: the fields that changed are sent in their place.
TEST(ServerWire, ChangedFieldsKeepTheirPlace) {
  ServerOptions options;
  options.trustLocalClock = true;
  Service service(options, MakeAnswerTail(options), [] { return ClockSync{true, 1500, 20000}; });
  ServiceThreadCache cache;
  const auto later = Now + seconds(61);
  struct Step {
    RequestLine request;
    system_clock::time_point at;
    std::string bytes;
  } steps[] = {
      {{Method::Get, "/health", true}, Now, "HTTP/1.1 200 OK\r\n" + Start + NoCache + "Content-Length: 13\r\n\r\nsynchronized\n"},
      {{Method::Get, "/health", true}, later,
       "HTTP/1.1 200 OK\r\nServer: timesync-server\r\nDate: Fri, 02 Jan 2026 03:05:06 GMT\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\n" + NoCache + "Content-Length: 13\r\n\r\nsynchronized\n"},
      {{Method::Get, "/no", false}, later,
       "HTTP/1.1 404 Not Found\r\nServer: timesync-server\r\nDate: Fri, 02 Jan 2026 03:05:06 GMT\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\nConnection: close\r\nContent-Length: 14\r\n\r\n404 Not Found\n"},
      {{Method::Get, "/health", true}, Now, "HTTP/1.1 200 OK\r\n" + Start + NoCache + "Content-Length: 13\r\n\r\nsynchronized\n"},
  };
  Response response;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.request.target));
    service.Respond(step.request, step.at, cache, response);
    EXPECT_EQ(Rendered(response), step.bytes);
  }
}

// An answer like the one before it (the same resource within the same
// second) is made and rendered without an allocation.
TEST(ServerWire, RepeatedAnswerAllocatesNothing) {
  ServerOptions options;
  options.trustLocalClock = true;
  Service service(options, MakeAnswerTail(options), [] { return ClockSync{true, 1500, 20000}; });
  ServiceThreadCache cache;
  struct Case {
    const char* name;
    RequestLine request;
  } cases[] = {
      {"/do.asp kept alive", {Method::Get, "/do.asp", true}},
      {"/do.asp closed", {Method::Get, "/do.asp?x", false}},
      {"/do.asp to HEAD", {Method::Head, "/do.asp", true}},
      {"404", {Method::Get, "/nothing", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    boost::beast::flat_buffer out;
    service.Respond(c.request, Now, cache, response);
    ASSERT_TRUE(RenderAnswer(response, out));
    const std::string first = boost::beast::buffers_to_string(out.data());
    allocations = 0;
    counting = true;
    bool rendered = true;
    for (int i = 0; i < 100; ++i) {
      service.Respond(c.request, Now + milliseconds(i), cache, response);
      rendered = rendered && RenderAnswer(response, out);
    }
    counting = false;
    EXPECT_TRUE(rendered);
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(boost::beast::buffers_to_string(out.data()).size(), first.size());
  }
}

}  // namespace
