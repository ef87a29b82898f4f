// The service's answers and its request log, driven directly: clock states the
// machine cannot be put in, and a log reader that never reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/write.hpp>

#include "admission.h"
#include "requestlog.h"
#include "service.h"

namespace {

using namespace std::chrono;

// Holds the status that Respond returned and the whole reply as it goes on the wire, so a test can
// check the header and the body of one text.
struct Answer {
  int status = 0;
  std::string text;
  // Everything after the first CR LF CR LF, the blank line that ends the header.
  std::string body() const { return text.substr(text.find("\r\n\r\n") + 4); }
  // The line must be bounded by CR LF on both sides. So "Retry-After: 60" does not match a
  // "Retry-After: 600" line, and the status line, which has no CR LF before it, is never matched.
  bool has(const std::string& header_line) const { return text.find("\r\n" + header_line + "\r\n") != std::string::npos; }
};

// The answer as it goes on the wire.
std::string Wire(const Response& response) {
  std::ostringstream text;
  // Formats the response with its stream operator, which writes the status line, the fields and
  // the body just as they would be sent.
  text << response;
  return text.str();
}

// A new ServiceThreadCache is made for each call, so no cache is shared between two Asks. The test
// of once-a-second reads below shares one cache on purpose.
Answer Ask(Service& service, const std::string& target, system_clock::time_point now,
           Method method = Method::Get) {
  ServiceThreadCache cache;
  Answer a;
  Response response;
  a.status = service.Respond({method, target, true}, now, cache, response);
  a.text = Wire(response);
  return a;
}

// Each case sets what the clock reader returns and whether the local clock is trusted. A trusted
// but unsynchronized clock is answered with 200, and its health body says so.
TEST(TimesyncServiceClock, AnswersFollowTheClockState) {
  struct Case {
    const char* name;
    ClockSync sync;
    bool trusted;
    int answer, health;
    const char* healthBody;
  } cases[] = {
      {"synchronized", {true, 1500, 20000}, false, 200, 200, "synchronized\n"},
      {"unsynchronized", {false, 16000000, 16000000}, false, 503, 503, "unsynchronized\n"},
      {"unsynchronized, trusted", {false, 16000000, 16000000}, true, 200, 200,
       "unsynchronized, trusted (--trust-local-clock)\n"},
      {"synchronized and trusted", {true, 1500, 20000}, true, 200, 200, "synchronized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.trustLocalClock = c.trusted;
    int reads = 0;
    // The third argument is the clock reader. Counting its calls shows that the service consulted
    // it.
    Service service(options, MakeAnswerTail(options), [&] {
      ++reads;
      return c.sync;
    });
    auto now = system_clock::now();
    Answer answer = Ask(service, "/do.asp", now);
    EXPECT_EQ(answer.status, c.answer);
    // A refusal is checked for its retry and caching fields. Its body must not contain "20", which
    // any yyyy-mm-dd date this century would carry.
    if (c.answer == 503) {
      EXPECT_TRUE(answer.has("Retry-After: 60")) << answer.text;
      EXPECT_TRUE(answer.has("Cache-Control: no-store, no-cache")) << answer.text;
      EXPECT_EQ(answer.body().find("20"), std::string::npos) << "no time in a refusal: " << answer.body();
    } else {
      // 25 bytes is one line, "yyyy-mm-dd hh:nn:ss.mmm" (23 characters), plus CR LF.
      EXPECT_EQ(answer.body().size(), 25u) << answer.body();
    }
    EXPECT_GT(reads, 0);
    Answer health = Ask(service, "/health", now);
    EXPECT_EQ(health.status, c.health);
    EXPECT_EQ(health.body(), c.healthBody);
    // HEAD gets the same status as GET but an empty body.
    Answer head = Ask(service, "/health", now, Method::Head);
    EXPECT_EQ(head.status, c.health);
    EXPECT_EQ(head.body(), "");

    // Each case builds its own Service, and the counts of 1 and 2 below rely on that.
    std::string metrics = Ask(service, "/metrics", now).body();
    EXPECT_NE(metrics.find(std::string("\ntimesync_clock_synchronized ") + (c.sync.synchronized ? "1" : "0") + "\n"),
              std::string::npos)
        << metrics;
    char errorLine[96];
    // %f prints six decimals: 16000000 µs gives "16.000000" and 20000 µs gives "0.020000".
    std::snprintf(errorLine, sizeof errorLine, "\ntimesync_clock_estimated_error_seconds %f\n",
                  c.sync.estimatedErrorUs / 1e6);
    EXPECT_NE(metrics.find(errorLine), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("timesync_requests_total{path=\"/do.asp\",status=\"" + std::to_string(c.answer) + "\"} 1\n"),
              std::string::npos)
        << metrics;
    // The count is 2 because the GET and the HEAD of /health are each counted.
    EXPECT_NE(metrics.find("timesync_requests_total{path=\"/health\",status=\"" + std::to_string(c.health) + "\"} 2\n"),
              std::string::npos)
        << metrics;
  }
}

// The kernel is asked at most once a second per thread, and a change is seen
// in the next second.
TEST(TimesyncServiceClock, StateIsReadOncePerSecond) {
  ServerOptions options;
  ClockSync sync{true, 0, 0};
  int reads = 0;
  Service service(options, MakeAnswerTail(options), [&] {
    ++reads;
    return sync;
  });
  ServiceThreadCache cache;
  // Flooring to a whole second puts the ten requests, at 0 to 900 ms, inside one second, so the
  // state is read only once.
  auto second = floor<seconds>(system_clock::now());
  Response out;
  // One cache is shared across these calls, which is what lets the first reading be reused.
  for (int ms = 0; ms < 1000; ms += 100) service.Respond({Method::Get, "/do.asp", true}, second + milliseconds{ms}, cache, out);
  EXPECT_EQ(reads, 1);
  sync.synchronized = false;
  // At +1000 ms a new second begins, so the reader is called again and the changed state gives
  // 503.
  EXPECT_EQ(service.Respond({Method::Get, "/do.asp", true}, second + milliseconds{1000}, cache, out), 503);
  EXPECT_EQ(reads, 2);
}

// The answer's line 1 and Date, rendered once a second, stay true across the
// seconds they are reused in.
TEST(TimesyncServiceAnswer, CachedSecondsStayExact) {
  // The expected strings then do not depend on the machine's time zone.
  setenv("TZ", "UTC", 1);
  tzset();
  ServerOptions options;
  options.trustLocalClock = true;
  // The body line shows the time shifted by -500 ms, while Date shows the unshifted second. Their
  // seconds therefore roll over at different instants: the line between 499 and 500 ms, Date
  // between 999 and 1000 ms.
  options.shift = milliseconds{-500};
  Service service(options, MakeAnswerTail(options));
  ServiceThreadCache cache;
  // The last second of 2026, so the cases cross a day, a month and a year. At +1000 the line still
  // reads 2026-12-31 23:59:59.500 while Date is already 01 Jan 2027.
  const auto base = sys_days(year{2026} / 12 / 31) + hours{23} + minutes{59} + seconds{59};
  struct Case {
    milliseconds at;
    const char* line;
    const char* date;
  } cases[] = {
      {milliseconds{0}, "2026-12-31 23:59:58.500", "Thu, 31 Dec 2026 23:59:59 GMT"},
      {milliseconds{499}, "2026-12-31 23:59:58.999", "Thu, 31 Dec 2026 23:59:59 GMT"},
      {milliseconds{500}, "2026-12-31 23:59:59.000", "Thu, 31 Dec 2026 23:59:59 GMT"},
      {milliseconds{999}, "2026-12-31 23:59:59.499", "Thu, 31 Dec 2026 23:59:59 GMT"},
      {milliseconds{1000}, "2026-12-31 23:59:59.500", "Fri, 01 Jan 2027 00:00:00 GMT"},
      {milliseconds{1500}, "2027-01-01 00:00:00.000", "Fri, 01 Jan 2027 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    Response response;
    service.Respond({Method::Get, "/do.asp", true}, base + c.at, cache, response);
    const std::string out = Wire(response);
    EXPECT_NE(out.find("\r\n\r\n" + std::string(c.line) + "\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nDate: " + std::string(c.date) + "\r\n"), std::string::npos) << out;
  }
}

// Control bytes, space, quote, backslash, 0x7f and every byte from 0x80 up, valid UTF-8 included,
// become lowercase \xNN. Past max, only max bytes are kept, followed by the raw length: "/abcdef"
// with max 4 gives "/abc...[7 bytes]".
TEST(TimesyncServerLogText, EscapesAndCuts) {
  struct Case {
    std::string raw;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"/do.asp?x=1", 256, "/do.asp?x=1"},
      {"/a b", 256, "/a\\x20b"},
      {std::string("/\r\n\x1b[31m\0", 9), 256, "/\\x0d\\x0a\\x1b[31m\\x00"},
      {"/\"quoted\"\\", 256, "/\\x22quoted\\x22\\x5c"},
      {"/\x7f\x80\xc3\xa9", 256, "/\\x7f\\x80\\xc3\\xa9"},
      {"/abcdef", 4, "/abc...[7 bytes]"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendEscaped(out, c.raw, c.max);
    EXPECT_EQ(out, c.shown);
  }
}

// A pipe that nobody reads: writing never blocks and the overflow is counted.
TEST(TimesyncServerLogText, FullQueueDropsInsteadOfBlocking) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  {
    RequestLog log(p[1], 50);
    log.Start();
    const std::string line(1000, 'l');
    auto started = steady_clock::now();
    // 2000 writes of 1001 bytes each.
    for (int i = 0; i < 2000; ++i) log.Write(line + "\n");  // 2 MB against a 64 KiB pipe
    EXPECT_LT(steady_clock::now() - started, seconds{5});
    // What the writer has not taken is dropped, not waited for.
    EXPECT_GT(log.dropped(), 1000u);
    auto stopping = steady_clock::now();
    // Stop must return within the bound even though the pipe is still full.
    log.Stop(milliseconds{300});
    EXPECT_LT(steady_clock::now() - stopping, seconds{5});
  }
  // What did get written is whole lines.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_FALSE(got.empty());
  close(p[0]);
  close(p[1]);
}

// The per-address cap counts IPv4 clients by their whole address and IPv6
// clients by their prefix (one host commonly holds a whole /64).
TEST(TimesyncServerAdmission, AddressesCountByPrefix) {
  using boost::asio::ip::make_address;
  // The /61 case: the fourth groups 0x7 and 0x0 differ only in their low three bits, so they fall
  // in one /61 with 0x5, while 0x8 differs at bit 60 and gets a prefix of its own. Mapped IPv4
  // addresses are counted as the IPv4 address itself, whatever the prefix.
  struct Case {
    const char* name;
    std::size_t prefix;
    std::vector<const char*> held;  // each admitted, filling the cap of 2
    const char* refused;            // then refused
    const char* admitted;           // while this one is still admitted
  } cases[] = {
      {"IPv4 by address", 64, {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", "10.0.0.2"},
      {"IPv4 mapped into IPv6", 64, {"10.0.0.1", "::ffff:10.0.0.1"}, "10.0.0.1", "::ffff:10.0.0.2"},
      {"IPv6 by /64", 64, {"2001:db8::1", "2001:db8::ffff:1"}, "2001:db8::abcd", "2001:db8:0:1::1"},
      {"IPv6 by /48", 48, {"2001:db8::1", "2001:db8:0:ffff::1"}, "2001:db8::2", "2001:db8:1::1"},
      {"IPv6 by /128", 128, {"2001:db8::1", "2001:db8::1"}, "2001:db8::1", "2001:db8::2"},
      {"IPv6 by /61", 61, {"2001:db8:0:7::1", "2001:db8::1"}, "2001:db8:0:5::1", "2001:db8:0:8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits;
    limits.maxConnectionsPerAddress = 2;
    limits.ipv6Prefix = c.prefix;
    ServiceCounters counters;
    Admission admission(limits, counters);
    std::vector<Admission::Ticket> tickets;
    for (const char* address : c.held) {
      tickets.push_back(admission.Admit(make_address(address)));
      EXPECT_TRUE(tickets.back()) << address;
    }
    // A refused Admit must give an empty Ticket, and it is counted once.
    EXPECT_FALSE(admission.Admit(make_address(c.refused)));
    EXPECT_EQ(counters.refusedPerAddress.load(), 1u);
    Admission::Ticket other = admission.Admit(make_address(c.admitted));
    EXPECT_TRUE(other);
    // A place given back is free again.
    tickets.pop_back();
    Admission::Ticket again = admission.Admit(make_address(c.refused));
    EXPECT_TRUE(again);
    // One held ticket, other and again make three; the refused attempt is not counted as open.
    EXPECT_EQ(counters.openConnections.load(), 3);
  }
}

TEST(TimesyncServerAdmission, TotalAndTlsCaps) {
  ConnectionLimits limits;
  limits.maxConnections = 3;
  limits.maxTlsConnections = 2;
  ServiceCounters counters;
  Admission admission(limits, counters);
  std::vector<Admission::Ticket> tickets;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    tickets.push_back(admission.Admit(boost::asio::ip::make_address(address)));
  // The three tickets are from different addresses, so this refusal comes from the total cap
  // alone.
  EXPECT_FALSE(admission.Admit(boost::asio::ip::make_address("10.0.0.4")));
  EXPECT_EQ(counters.refusedOverTotal.load(), 1u);
  {
    // These are admitted while the three plain tickets fill the total, so TLS connections are
    // counted apart from it.
    auto first = admission.AdmitTls();
    auto second = admission.AdmitTls();
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(admission.AdmitTls());
    EXPECT_EQ(counters.refusedTls.load(), 1u);
  }
  // Leaving the block destroyed both TLS tickets, so there is room again.
  EXPECT_TRUE(admission.AdmitTls());
}

}  // namespace
