// timesync-server as its clients meet it: the real program on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "serverprocess.h"

namespace {

using namespace std::chrono;

struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  system_clock::time_point sent, received;
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* reply) {
  static_cast<HttpReply*>(reply)->body.append(data, size * count);
  return size * count;
}

std::size_t AppendHeader(char* data, std::size_t size, std::size_t count, void* reply) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpReply*>(reply)->headers[name] = value;
  }
  return size * count;
}

HttpReply Request(const std::string& url, const std::string& method = "GET") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (method != "GET")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  reply.sent = system_clock::now();
  reply.code = curl_easy_perform(curl);
  reply.received = system_clock::now();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = body.find("\r\n"); end != std::string::npos; end = body.find("\r\n", start)) {
    lines.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_EQ(start, body.size()) << "text after the last CR LF: " << body.substr(start);
  return lines;
}

// "2026-05-08 12:12:25[.347]" read as a count of seconds of a civil (zone-less) time.
sys_seconds CivilSeconds(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  return sys_days(year{y} / mo / d) + hours{h} + minutes{mi} + seconds{s};
}

const std::string GbkTestWord = "\xB2\xE2\xCA\xD4";  // 测试 in GBK
const std::string Utf8TestWord = "\xE6\xB5\x8B\xE8\xAF\x95";

// A raw connection, for requests no well-behaved client would send.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes the connection or the time is up, or,
// with stop_after_head, until the end of a reply's header.
std::string ReadUntilClosed(int fd, milliseconds limit, bool& closed, bool stop_after_head = false) {
  std::string text;
  closed = false;
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (stop_after_head && text.find("\r\n\r\n") != std::string::npos) break;
  }
  return text;
}

TEST(TimesyncServerRoutes, EachPathAndMethod) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* content_type;  // prefix; "" = not checked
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
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["content-type"].rfind(c.content_type, 0), 0u) << reply.headers["content-type"];
    EXPECT_EQ(!reply.body.empty(), c.body);
    EXPECT_FALSE(reply.headers["date"].empty());
    if (c.status == 405) {
      EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
    }
  }
  // HEAD announces the length a GET would have.
  EXPECT_NE(Request(server.url("/do.asp"), "HEAD").headers["content-length"], "0");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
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
  for (const char* external : {"src=", "href=", "@import", "url("})
    EXPECT_EQ(reply.body.find(external), std::string::npos) << external;
}

TEST(TimesyncServerAnswer, FirstLineIsNowInTheZone) {
  struct Case {
    std::vector<std::string> args;
    minutes zone_offset;  // zones without daylight saving time
    bool with_ms;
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
  const std::regex plain(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  const std::regex with_ms(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace.empty() ? "(defaults)" : trace);
    ServerProcess server(c.args);
    ASSERT_NE(server.port(), 0);
    HttpReply reply = Request(server.url("/do.asp"));
    ASSERT_EQ(reply.status, 200);
    auto lines = Lines(reply.body);
    ASSERT_EQ(lines.size(), 1u) << reply.body;
    EXPECT_TRUE(std::regex_match(lines[0], c.with_ms ? with_ms : plain)) << lines[0];
    auto shown = CivilSeconds(lines[0]) - c.zone_offset;
    if (c.with_ms) {
      // The milliseconds place the time, less the shift, inside the request's round trip.
      auto exact = shown + milliseconds{std::stoi(lines[0].substr(20))} - c.shift;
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
  auto machine_offset = seconds{local.tm_gmtoff};
  auto shown = CivilSeconds(lines[0]) - machine_offset;
  EXPECT_LE(abs(shown - floor<seconds>(reply.sent)), seconds{1}) << lines[0];
}

TEST(TimesyncServerAnswer, OffsetAndNoticeLinesOnlyWhenSet) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after_line1;
    const char* content_type;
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
    EXPECT_EQ(reply.headers["content-type"], c.content_type);
    auto lines = Lines(reply.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.after_line1);
  }
}

TEST(TimesyncServerHeaders, NoCachingAndACurrentDate) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    HttpReply reply = Request(server.url("/do.asp"), method);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["cache-control"], "no-store, no-cache");
    EXPECT_EQ(reply.headers["pragma"], "no-cache");
    EXPECT_EQ(reply.headers["expires"], "0");

    const std::string& date = reply.headers["date"];
    ASSERT_TRUE(std::regex_match(date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                                  R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                  R"(\d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
    std::tm parsed{};
    ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
    auto sent_at = system_clock::from_time_t(timegm(&parsed));
    EXPECT_LE(abs(sent_at - floor<seconds>(reply.sent)), seconds{2}) << date;
    // Whole seconds, truncated: never ahead of the moment it was received.
    EXPECT_LE(sent_at, reply.received) << date;
  }
}

TEST(TimesyncServerLimits, OversizedRequestsAreRefused) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  std::string many_headers;
  for (int i = 0; i < 500; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": a\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"long request line", "GET /do.asp?" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"long header line", "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400"},
      {"too many headers", "GET /do.asp HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", "HTTP/1.1 431"},
      {"unknown method", "BREW /do.asp HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"within limits", "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{3}, closed, true);
    close(fd);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 80);
  }
}

TEST(TimesyncServerLimits, SilentConnectionIsClosed) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  // All at once, so that the server's timeouts are waited for only once. A
  // request cut off after its request line is answered 400 when the read
  // timeout (5 s) ends, and the connection then waits out the keep-alive
  // timeout (5 s more) before it is closed: bounded, not held.
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
    seconds closedWithin;
    const char* reply;  // the start of what is sent before the close
    int fd = -1;
  } cases[] = {
      {"sends nothing", "", seconds{8}, ""},
      {"stops inside the request line", "GET /do.a", seconds{8}, ""},
      {"stops inside the headers", "GET /do.asp HTTP/1.1\r\nHost: x\r\nAccept", seconds{13}, "HTTP/1.1 400"},
      {"stops after a full request line", "GET /do.asp HTTP/1.1\r\n", seconds{13}, "HTTP/1.1 400"},
  };
  auto opened = steady_clock::now();
  for (auto& c : cases) {
    c.fd = Connect(server.port());
    ASSERT_GE(c.fd, 0) << c.name;
    send(c.fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string reply =
        ReadUntilClosed(c.fd, duration_cast<milliseconds>(seconds{15} - (steady_clock::now() - opened)), closed);
    close(c.fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply.substr(0, 80);
    if (!*c.reply) {
      EXPECT_EQ(reply, "");
    }
    EXPECT_LE(steady_clock::now() - opened, c.closedWithin);
  }
}

// Idle clients each hold a connection (and a server thread); over a thousand of
// them, past select()'s 1024 descriptors, must neither stop new requests being
// answered promptly nor be held beyond the server's timeout.
TEST(TimesyncServerLimits, ManyIdleConnectionsStillLeaveRequestsAnswered) {
  constexpr int Idle = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < Idle + 100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(Idle + 100)) << "the descriptor limit is too low for this test";

  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  const auto opened = steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < Idle; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  ASSERT_LT(steady_clock::now() - opened, seconds{4}) << "opening took too long for the rest to be meaningful";

  // While every one of them is still open (the server's idle timeout is 5 s). A
  // server that made new requests wait for idle connections would answer only
  // after that timeout; the bound leaves room for the server still starting the
  // idle connections' threads, and for a sanitizer build beside other tests.
  for (int i = 0; i < 20; ++i) {
    HttpReply reply = Request(server.url("/do.asp"));
    EXPECT_EQ(reply.code, CURLE_OK) << i;
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_LT(reply.received - reply.sent, milliseconds{1500}) << i;
  }
  EXPECT_LT(steady_clock::now() - opened, seconds{5}) << "the requests came after the idle ones could be dropped";

  // Then each idle one is closed by the server, none held.
  std::vector<pollfd> waiting;
  for (int fd : idle) waiting.push_back({fd, POLLIN, 0});
  const auto deadline = opened + seconds{12};
  while (!waiting.empty() && steady_clock::now() < deadline) {
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = waiting.size(); k-- > 0;) {
      if (!waiting[k].revents) continue;
      char buf[256];
      if (recv(waiting[k].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        close(waiting[k].fd);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " idle connections still open 12 s after they were opened";
  for (const pollfd& p : waiting) close(p.fd);
}

TEST(TimesyncServerStart, BadStartsExitWithStatus2AndAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"--offset"}, "needs a value"},
      {{"--offset", "abc"}, "--offset"},
      {{"--offset", "2147483648"}, "--offset"},
      {{"--offset", "None"}, "--offset"},
      {{"--shift"}, "needs a value"},
      {{"--shift", "0.5"}, "--shift"},
      {{"--shift", "86400001"}, "--shift"},
      {{"--shift", "-86400001"}, "--shift"},
      {{"--plain=1"}, "takes no value"},
      {{"--no-milliseconds=yes"}, "takes no value"},
      {{"--zone", "Nowhere/City"}, "unknown time zone"},
      {{"--zone", "../../etc/passwd"}, "unknown time zone"},
      {{"--charset", "latin1"}, "--charset"},
      {{"--notice", "\xF0\x9F\x98\x80"}, "GBK"},  // an emoji has no GBK form
      {{"--notice", "bad\xFF"}, "UTF-8"},
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:70000"}, "port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TIMESYNC_SERVER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ProgramResult result = RunProgram(argv, seconds{5});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST(TimesyncServerStart, PortInUseExitsWithStatus2) {
  ServerProcess first({});
  ASSERT_NE(first.port(), 0);
  ProgramResult second = RunProgram(
      {TIMESYNC_SERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(first.port())}, seconds{5});
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_NE(second.err.find("already in use"), std::string::npos) << second.err;
  EXPECT_EQ(Request(first.url("/do.asp")).status, 200);  // the first one is untouched
}

TEST(TimesyncServerStart, HelpNamesEveryOption) {
  ProgramResult result = RunProgram({TIMESYNC_SERVER_PATH, "--help"}, seconds{5});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exit_code, 0);
  for (const char* option : {"--listen", "--zone", "--offset", "--notice", "--charset", "--milliseconds", "--no-milliseconds",
                             "--shift", "--plain"})
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

TEST(TimesyncServerStart, StopSignalsEndWithStatus0) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ServerProcess server({});
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(Request(server.url("/do.asp")).status, 200);
    int idle = Connect(server.port());  // an open connection does not hold the stop up
    auto signalled = steady_clock::now();
    EXPECT_EQ(server.Stop(signal), 0);
    EXPECT_LE(steady_clock::now() - signalled, seconds{2});
    if (idle >= 0) close(idle);
  }
}

// Debian's htpdate in query mode only (-q): it reads the Date header and never
// touches the clock without -s, -a or -x, which are never given here.
TEST(TimesyncServerClients, HtpdateQueryReportsNoOffset) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  ProgramResult result = RunProgram({"htpdate", "-q", "-d", "-4", server.url("/do.asp")}, seconds{20});
  ASSERT_TRUE(result.finished);
  std::string output = result.out + result.err;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(output, found, std::regex(R"(offset: (-?[0-9.]+))"))) << output;
  EXPECT_LE(std::abs(std::stod(found[1])), 1.0) << output;
}

}  // namespace
