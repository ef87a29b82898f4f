// timesync-server as its clients meet it, what it answers: each route, the
// answer's three lines, the headers, Debian's htpdate, and the clock it vouches
// for. The real program on a loopback port.
#include <gtest/gtest.h>

#include <sys/timex.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

// "2026-05-08 12:12:25[.347]" read as a count of seconds of a civil (zone-less) time.
sys_seconds CivilSeconds(const std::string& text) {
  // Only the date and whole seconds are read, so any fractional part is left in the text; fields
  // that fail to parse stay 0, after the count check has already failed.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  // The fields are taken as if they were UTC, and callers subtract the zone offset: 12:12:25 shown
  // in a +8 h zone stands for 04:12:25 UTC.
  return sys_days(year{y} / mo / d) + hours{h} + minutes{mi} + seconds{s};
}

// Expected after the offset line when a notice is given with the default charset or gbk.
const std::string GbkTestWord = "\xB2\xE2\xCA\xD4";  // 测试 in GBK
// Expected instead when the same notice is given with --charset utf-8.
const std::string Utf8TestWord = "\xE6\xB5\x8B\xE8\xAF\x95";

// Only /do.asp and /soft/002.htm are routes, and only for GET and HEAD. A query string still
// matches, other paths are 404 whatever the method, and other methods on a route are 405.
TEST(TimesyncServerRoutes, EachPathAndMethod) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* contentType;  // prefix; "" = not checked
    bool body;
  } cases[] = {
      {"GET", "/do.asp", 200, "text/plain; charset=GBK", true},
      {"HEAD", "/do.asp", 200, "text/plain; charset=GBK", false},
      {"GET", "/do.asp?x=1", 200, "text/plain; charset=GBK", true},
      {"GET", "/soft/002.htm", 200, "text/html; charset=UTF-8", true},
      {"HEAD", "/soft/002.htm", 200, "text/html; charset=UTF-8", false},
      {"GET", "/", 404, "", true},
      {"GET", "/do.aspx", 404, "", true},
      {"GET", "/soft/002.html", 404, "", true},
      {"POST", "/nothing", 404, "", true},
      {"POST", "/do.asp", 405, "", true},
      {"PUT", "/do.asp", 405, "", true},
      {"DELETE", "/soft/002.htm", 405, "", true},
      {"OPTIONS", "/do.asp", 405, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpReply reply = Request(server.url(c.path), c.method);
    // A transport failure stops this case with curl's message, instead of comparing a status that
    // never came.
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    // rfind(prefix, 0) == 0 tests for a prefix, and an empty prefix always passes, so the error
    // answers' types go unchecked.
    EXPECT_EQ(reply.headers["content-type"].rfind(c.contentType, 0), 0u) << reply.headers["content-type"];
    // HEAD must come back without a body, while every other case, the 404 and 405 pages included,
    // carries text.
    EXPECT_EQ(!reply.body.empty(), c.body);
    EXPECT_FALSE(reply.headers["date"].empty());
    if (c.status == 405) {
      EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
    }
  }
  // HEAD announces the length a GET would have.
  EXPECT_NE(Request(server.url("/do.asp"), "HEAD").headers["content-length"], "0");
  // The log is searched only after the process has stopped, so that the server writes nothing more
  // to it during the search.
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  // Each access line names the client's loopback address and port, then the quoted method and path
  // followed by the status.
  EXPECT_NE(server.log().find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(server.log().find("\"GET /do.asp\" 200"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("\"POST /do.asp\" 405"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("\"GET /do.aspx\" 404"), std::string::npos) << server.log();
}

TEST(TimesyncServerRoutes, ProductPageIsSelfContainedChineseHtml) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  HttpReply reply = Request(server.url("/soft/002.htm"));
  EXPECT_NE(reply.body.find("<html"), std::string::npos);
  for (const char* words : {"岚舟时间较准器", "自动较准", "手动设置", "确定"})
    EXPECT_NE(reply.body.find(words), std::string::npos) << words;
  // None of these markers may appear, so the page needs no script, style sheet or image from
  // anywhere else.
  for (const char* external : {"src=", "href=", "@import", "url("})
    EXPECT_EQ(reply.body.find(external), std::string::npos) << external;
}

TEST(TimesyncServerAnswer, FirstLineIsNowInTheZone) {
  struct Case {
    std::vector<std::string> args;
    minutes zoneOffset;  // zones without daylight saving time
    bool withMs;
    milliseconds shift;  // line 1 is the time this far from the moment of the request
  } cases[] = {
      {{"--zone", "UTC", "--plain"}, minutes{0}, false, milliseconds{0}},
      {{"--zone", "Asia/Shanghai", "--plain"}, hours{8}, false, milliseconds{0}},
      {{"--plain"}, hours{8}, false, milliseconds{0}},  // the default zone
      {{}, hours{8}, true, milliseconds{-500}},         // the default answer
      {{"--zone", "Asia/Kolkata", "--shift", "0"}, hours{5} + minutes{30}, true, milliseconds{0}},
      {{"--zone", "UTC", "--milliseconds", "--shift", "+250"}, minutes{0}, true, milliseconds{250}},
      {{"--zone", "UTC", "--shift", "-3000"}, minutes{0}, true, milliseconds{-3000}},
      {{"--zone", "UTC", "--no-milliseconds", "--shift", "0"}, minutes{0}, false, milliseconds{0}},
      // --plain puts back what came before it; later options still count.
      {{"--zone", "UTC", "--shift", "-3000", "--plain", "--milliseconds"}, minutes{0}, true, milliseconds{0}},
  };
  // Both patterns must match the whole line: the first allows no fraction, and the second needs
  // exactly three digits after a dot.
  const std::regex plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  const std::regex withMs(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace.empty() ? "(defaults)" : trace);
    ServerProcess server(c.args);
    ASSERT_NE(server.port(), 0);
    HttpReply reply = Request(server.url("/do.asp"));
    ASSERT_EQ(reply.status, 200);
    // With no --offset or --notice the body is the time line alone.
    auto lines = Lines(reply.body);
    ASSERT_EQ(lines.size(), 1u) << reply.body;
    EXPECT_TRUE(std::regex_match(lines[0], c.withMs ? withMs : plain)) << lines[0];
    // Removing the zone gives a UTC instant: 17:30:00 shown under Asia/Kolkata is 12:00:00 UTC.
    auto shown = CivilSeconds(lines[0]) - c.zoneOffset;
    // substr(20) skips the 19 characters of date and time and the dot, so ".347" adds 347 ms, and
    // taking away the shift recovers the real moment.
    if (c.withMs) {
      // The milliseconds place the time, less the shift, inside the request's round trip.
      auto exact = shown + milliseconds{std::stoi(lines[0].substr(20))} - c.shift;
      // A 5 ms margin on each side of the send-to-receive window absorbs the rounding of the two
      // bounds to milliseconds.
      EXPECT_GE(exact, floor<milliseconds>(reply.sent) - milliseconds{5}) << lines[0];
      EXPECT_LE(exact, ceil<milliseconds>(reply.received) + milliseconds{5}) << lines[0];
    } else {
      // The second is cut, never rounded up.
      EXPECT_GE(shown, floor<seconds>(reply.sent + c.shift)) << lines[0];
      EXPECT_LE(shown, floor<seconds>(reply.received + c.shift)) << lines[0];
    }
  }
}

TEST(TimesyncServerAnswer, LocalZoneFollowsTheMachine) {
  ServerProcess server({"--zone", "local"});
  ASSERT_NE(server.port(), 0);
  HttpReply reply = Request(server.url("/do.asp"));
  auto lines = Lines(reply.body);
  ASSERT_EQ(lines.size(), 1u);
  std::time_t now = system_clock::to_time_t(reply.sent);
  std::tm local{};
  unsetenv("TZ");  // what the server does for "local"
  localtime_r(&now, &local);
  // tm_gmtoff is this machine's offset from UTC at the moment of the request, daylight saving
  // included.
  auto machineOffset = seconds{local.tm_gmtoff};
  auto shown = CivilSeconds(lines[0]) - machineOffset;
  // One second of slack, because the shown second and the request's own second may fall on either
  // side of a tick.
  EXPECT_LE(abs(shown - floor<seconds>(reply.sent)), seconds{1}) << lines[0];
}

TEST(TimesyncServerAnswer, OffsetAndNoticeLinesOnlyWhenSet) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> afterLine1;
    const char* contentType;
  } cases[] = {
      {{}, {}, "text/plain; charset=GBK"},
      {{"--offset", "5"}, {"5"}, "text/plain; charset=GBK"},
      {{"--offset", "-5"}, {"-5"}, "text/plain; charset=GBK"},
      {{"--offset", "0"}, {"0"}, "text/plain; charset=GBK"},
      // A notice needs a second line before it; "0" leaves the time unchanged.
      {{"--notice", "测试"}, {"0", GbkTestWord}, "text/plain; charset=GBK"},
      {{"--offset", "3", "--notice", "测试"}, {"3", GbkTestWord}, "text/plain; charset=GBK"},
      {{"--offset", "3", "--notice", "测试", "--charset", "gbk"}, {"3", GbkTestWord}, "text/plain; charset=GBK"},
      {{"--offset", "3", "--notice", "测试", "--charset", "utf-8"}, {"3", Utf8TestWord}, "text/plain; charset=UTF-8"},
      {{"--notice", "Server moves on 1 May", "--charset", "utf-8"}, {"0", "Server moves on 1 May"},
       "text/plain; charset=UTF-8"},
      {{"--charset", "utf-8"}, {}, "text/plain; charset=UTF-8"},
      {{"--offset", "-1", "--offset", "none"}, {}, "text/plain; charset=GBK"},
      {{"--offset", "-1", "--plain"}, {}, "text/plain; charset=GBK"},
      {{"--plain", "--offset", "2"}, {"2"}, "text/plain; charset=GBK"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ServerProcess server(c.args);
    ASSERT_NE(server.port(), 0);
    HttpReply reply = Request(server.url("/do.asp"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["content-type"], c.contentType);
    auto lines = Lines(reply.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.afterLine1);
  }
}

TEST(TimesyncServerHeaders, NoCachingAndACurrentDate) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    HttpReply reply = Request(server.url("/do.asp"), method);
    ASSERT_EQ(reply.status, 200);
    // The same no-cache headers are required on HEAD as on GET.
    EXPECT_EQ(reply.headers["cache-control"], "no-store, no-cache");
    EXPECT_EQ(reply.headers["pragma"], "no-cache");
    EXPECT_EQ(reply.headers["expires"], "0");

    const std::string& date = reply.headers["date"];
    // The Date header must be the fixed-length HTTP date: day name, two-digit day, month name,
    // four-digit year, time and GMT.
    ASSERT_TRUE(std::regex_match(date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                                  R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                  R"(\d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
    std::tm parsed{};
    ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
    // timegm reads the parsed fields as UTC, which matches the GMT suffix.
    auto sentAt = system_clock::from_time_t(timegm(&parsed));
    EXPECT_LE(abs(sentAt - floor<seconds>(reply.sent)), seconds{2}) << date;
    // Whole seconds, truncated: never ahead of the moment it was received.
    EXPECT_LE(sentAt, reply.received) << date;
  }
}

// Debian's htpdate in query mode only (-q): it reads the Date header and never
// touches the clock without -s, -a or -x, which are never given here.
TEST(TimesyncServerClients, HtpdateQueryReportsNoOffset) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  // -d adds debug output and -4 keeps the query on IPv4. The run is limited to 20 s.
  ProgramResult result = RunProgram({"htpdate", "-q", "-d", "-4", server.url("/do.asp")}, seconds{20});
  // finished is false if the program was still running when the limit ran out.
  ASSERT_TRUE(result.finished);
  std::string output = result.out + result.err;
  std::smatch found;
  // Both output streams are searched, so the offset line may come on either one.
  ASSERT_TRUE(std::regex_search(output, found, std::regex(R"(offset: (-?[0-9.]+))"))) << output;
  // One second is the finest a Date header can express, so a larger offset means the server's time
  // is wrong.
  EXPECT_LE(std::abs(std::stod(found[1])), 1.0) << output;
}

// ---- the clock it vouches for ---------------------------------------------

// Without --trust-local-clock the answer follows what the kernel says of this
// machine's clock (the handling of each state is tested on the service itself).
TEST(TimesyncServerClock, UntrustedClockFollowsTheKernel) {
  timex tx{};
  int state = ntp_adjtime(&tx);  // modes 0: reads only
  // The expectation is decided from the kernel's own view: the call must succeed, must not report
  // TIME_ERROR, and must leave STA_UNSYNC clear.
  bool synchronized = state != TIME_ERROR && state != -1 && !(tx.status & STA_UNSYNC);
  // Unlike every other server in these tests, this one is started with false, so its answers
  // depend on the kernel's clock state.
  ServerProcess server({}, false);
  ASSERT_NE(server.port(), 0);
  HttpReply answer = Request(server.url("/do.asp"));
  HttpReply health = Request(server.url("/health"));
  if (synchronized) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(health.status, 200);
  } else {
    // An unsynchronized clock withholds the time itself and tells the client when to try again.
    EXPECT_EQ(answer.status, 503);
    EXPECT_FALSE(answer.headers["retry-after"].empty());
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "unsynchronized\n");
  }
  // /metrics answers in either state, and its gauge must agree with the kernel reading taken
  // above.
  HttpReply metrics = Request(server.url("/metrics"));
  EXPECT_NE(metrics.body.find(std::string("timesync_clock_synchronized ") + (synchronized ? "1" : "0")),
            std::string::npos)
      << metrics.body;
  // Only the presence of the error estimate is checked, since its value depends on the machine.
  EXPECT_NE(metrics.body.find("timesync_clock_estimated_error_seconds "), std::string::npos);
}

}  // namespace
