// timesync-server as its clients meet it: the real program on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/serverprocess.h"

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
// with stopAfterHead, until the end of a reply's header.
std::string ReadUntilClosed(int fd, milliseconds limit, bool& closed, bool stopAfterHead = false) {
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
    if (stopAfterHead && text.find("\r\n\r\n") != std::string::npos) break;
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
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["content-type"].rfind(c.contentType, 0), 0u) << reply.headers["content-type"];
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
    auto lines = Lines(reply.body);
    ASSERT_EQ(lines.size(), 1u) << reply.body;
    EXPECT_TRUE(std::regex_match(lines[0], c.withMs ? withMs : plain)) << lines[0];
    auto shown = CivilSeconds(lines[0]) - c.zoneOffset;
    if (c.withMs) {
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
  auto machineOffset = seconds{local.tm_gmtoff};
  auto shown = CivilSeconds(lines[0]) - machineOffset;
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
    auto sentAt = system_clock::from_time_t(timegm(&parsed));
    EXPECT_LE(abs(sentAt - floor<seconds>(reply.sent)), seconds{2}) << date;
    // Whole seconds, truncated: never ahead of the moment it was received.
    EXPECT_LE(sentAt, reply.received) << date;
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
    const char* statusLine;
  } cases[] = {
      {"long request line", "GET /do.asp?" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"long header line", "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400"},
      {"too many headers", "GET /do.asp HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", "HTTP/1.1 431"},
      {"unknown method", "BREW /do.asp HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"within limits", "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"an empty line first", "\r\nGET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"absolute form", "GET http://x/do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{3}, closed, true);
    close(fd);
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply.substr(0, 80);
  }
}

TEST(TimesyncServerLimits, SilentConnectionIsClosed) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  // All at once, so that the server's timeouts are waited for only once. A
  // connection that sends nothing is closed at the idle timeout (5 s); a request
  // begun and not finished within the request deadline (5 s from its first byte)
  // is answered 408 and closed.
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
    seconds closedWithin;
    const char* reply;  // the start of what is sent before the close
    int fd = -1;
  } cases[] = {
      {"sends nothing", "", seconds{8}, ""},
      {"stops inside the request line", "GET /do.a", seconds{8}, "HTTP/1.1 408"},
      {"stops inside the headers", "GET /do.asp HTTP/1.1\r\nHost: x\r\nAccept", seconds{8}, "HTTP/1.1 408"},
      {"stops after a full request line", "GET /do.asp HTTP/1.1\r\n", seconds{8}, "HTTP/1.1 408"},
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

// Idle clients each hold a connection; over a thousand of them, past select()'s
// 1024 descriptors, must neither stop new requests being answered promptly nor
// be held beyond the server's timeout.
TEST(TimesyncServerLimits, ManyIdleConnectionsStillLeaveRequestsAnswered) {
  constexpr int Idle = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < Idle + 100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(Idle + 100)) << "the descriptor limit is too low for this test";

  ServerProcess server({"--max-connections-per-address", "2000"});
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
  // after that timeout; the bound leaves room for a sanitizer build beside other
  // tests.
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
      {{"--zone", "right/UTC"}, "not a real zone"},
      {{"--zone", "posix/Asia/Shanghai"}, "not a real zone"},
      {{"--ipv6-prefix", "129"}, "--ipv6-prefix"},
      {{"--shutdown-grace", "0"}, "--shutdown-grace"},
      {{"--charset", "latin1"}, "--charset"},
      {{"--notice", "\xF0\x9F\x98\x80"}, "GBK"},  // an emoji has no GBK form
      {{"--notice", "bad\xFF"}, "UTF-8"},
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:70000"}, "port"},
      {{"--threads", "many"}, "--threads"},
      {{"--header-timeout", "0"}, "--header-timeout"},
      {{"--header-timeout", "-1"}, "--header-timeout"},
      {{"--max-connections", "0"}, "--max-connections"},
      {{"--max-header-bytes", "12k"}, "--max-header-bytes"},
      {{"--trust-local-clock=no"}, "takes no value"},
      {{"--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.pem"}, "--tls-cert"},
      {{"--tls-cert", "/etc/hostname"}, "--tls-key"},
      {{"--tls-cert", "/etc/hostname", "--tls-key", "/etc/hostname"}, "--tls-cert"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TIMESYNC_SERVER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ProgramResult result = RunProgram(argv, seconds{5});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

// A zone whose data counts leap seconds would serve a time 27 s behind: the
// machine's own (/etc/localtime) or a named one, whatever its name says. Each
// case runs in a mount namespace of its own, a right/ file bound over the
// zone's file there only; a start that passes the zone fails later, at an
// address this machine does not have.
TEST(TimesyncServerStart, ZonesThatCountLeapSecondsAreRefused) {
  if (RunProgram({"unshare", "-m", "--propagation", "private", "true"}, seconds{10}).exitCode != 0)
    GTEST_SKIP() << "no mount namespace here (needs root)";
  const std::string zoneinfo = "/usr/share/zoneinfo/";
  struct Case {
    std::string file, over, zone;
    const char* message;
  } cases[] = {
      {zoneinfo + "right/UTC", "/etc/localtime", "local", "counts leap seconds"},
      {zoneinfo + "right/Asia/Shanghai", "/etc/localtime", "local", "counts leap seconds"},
      {zoneinfo + "right/Asia/Shanghai", zoneinfo + "Asia/Shanghai", "Asia/Shanghai", "counts leap seconds"},
      {zoneinfo + "right/Europe/Berlin", zoneinfo + "Etc/UTC", "UTC", "counts leap seconds"},
      {zoneinfo + "Asia/Shanghai", "/etc/localtime", "local", "cannot listen"},
      {zoneinfo + "Asia/Shanghai", zoneinfo + "Europe/Berlin", "Europe/Berlin", "cannot listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as " + c.over + ", --zone " + c.zone);
    ProgramResult result =
        RunProgram({"unshare", "-m", "--propagation", "private", "sh", "-c",
                    "mount --bind \"$1\" \"$2\" && exec \"$3\" --zone \"$4\" --listen 192.0.2.1:0", "sh", c.file,
                    c.over, TIMESYNC_SERVER_PATH, c.zone},
                   seconds{10});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST(TimesyncServerStart, PortInUseExitsWithStatus2) {
  ServerProcess first({});
  ASSERT_NE(first.port(), 0);
  ProgramResult second = RunProgram(
      {TIMESYNC_SERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(first.port())}, seconds{5});
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.err.find("already in use"), std::string::npos) << second.err;
  EXPECT_EQ(Request(first.url("/do.asp")).status, 200);  // the first one is untouched
}

TEST(TimesyncServerStart, HelpNamesEveryOption) {
  ProgramResult result = RunProgram({TIMESYNC_SERVER_PATH, "--help"}, seconds{5});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0);
  for (const char* option :
       {"--listen", "--zone", "--offset", "--notice", "--charset", "--milliseconds", "--no-milliseconds", "--shift",
        "--plain", "--threads", "--trust-local-clock", "--tls-cert", "--tls-key", "--header-timeout", "--idle-timeout",
        "--write-timeout", "--max-request-line", "--max-header-line", "--max-header-bytes", "--max-header-count",
        "--max-body-bytes", "--max-requests-per-connection", "--max-connections", "--max-connections-per-address",
        "--ipv6-prefix", "--max-tls-connections", "--shutdown-grace", "--log-queue", "--roughtime-listen",
        "--roughtime-key", "--print-roughtime-public-key", "--roughtime-max-connections"})
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  // Each limit with its default.
  for (const char* withDefault : {"--header-timeout SECONDS", "=5\n", "--max-header-bytes N", "=16384\n",
                                   "--max-connections-per-address N", "=64\n"})
    EXPECT_NE(result.out.find(withDefault), std::string::npos) << withDefault;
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

// ---- limits an attacker meets ------------------------------------------------

// A raw connection from a chosen loopback address (127.0.0.0/8 is all local).
int ConnectFrom(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Resident memory of a process, from /proc.
long ResidentKiB(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// How many answers ("HTTP/1.1 NNN") a text holds, and their statuses.
std::ptrdiff_t CountOf(const std::string& text, const std::string& what) {
  std::ptrdiff_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> StatusLines(const std::string& text) {
  std::vector<std::string> found;
  for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
    found.push_back(text.substr(at, 12));
  return found;
}

void RaiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, wanted) << "the descriptor limit is too low for this test";
}

// The listening sockets of this machine (IPv4), from /proc: port, connections
// waiting to be accepted, inode.
struct ListeningSocket {
  int port = 0;
  unsigned long waiting = 0;
  unsigned long inode = 0;
};

std::vector<ListeningSocket> ListeningSockets() {
  std::vector<ListeningSocket> found;
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return found;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned local = 0, port = 0, state = 0;
    unsigned long tx = 0, rx = 0, inode = 0;
    if (std::sscanf(line, " %*d: %x:%x %*x:%*x %x %lx:%lx %*x:%*x %*x %*u %*d %lu", &local, &port, &state, &tx, &rx,
                    &inode) == 6 &&
        state == 0x0A)
      found.push_back({static_cast<int>(port), rx, inode});
  }
  std::fclose(f);
  return found;
}

// Polls until the server has taken every connection made to `port` off its
// listening queue; false if it has not within a bound a loaded machine meets.
bool AllAccepted(int port) {
  auto deadline = steady_clock::now() + seconds{10};
  while (steady_clock::now() < deadline) {
    for (const auto& s : ListeningSockets())
      if (s.port == port && s.waiting == 0) return true;
    std::this_thread::sleep_for(milliseconds{10});
  }
  return false;
}

// Sends `total` bytes made by `chunk` as fast as the server takes them, while
// reading; stops at the server's answer or close. What came back is returned.
std::string Flood(int fd, const std::string& start, const std::string& chunk, std::size_t total, bool& answered) {
  std::string reply;
  std::size_t sent = 0;
  std::string pending = start;
  answered = false;
  auto deadline = steady_clock::now() + seconds{60};
  while (steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.find("\r\n\r\n") != std::string::npos) {
        answered = true;
        break;
      }
    }
    if ((p.revents & POLLOUT) && sent < total) {
      if (pending.empty()) pending = chunk;
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        sent += static_cast<std::size_t>(n);
      }
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
  }
  return reply;
}

// An endless request line or header is refused at the limit, and the server
// holds no more of it than that.
TEST(TimesyncServerLimits, EndlessLineOrHeaderIsRefusedWithMemoryBounded) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  const long before = ResidentKiB(server.pid());
  ASSERT_GT(before, 0);
  constexpr std::size_t Flooded = 64u << 20;  // far beyond any limit
  struct Case {
    const char* name;
    std::string start, chunk;
    const char* statusLine;
  } cases[] = {
      {"request line without an end", "GET /do.asp?", std::string(65536, 'a'), "HTTP/1.1 414"},
      {"header lines without an end", "GET /do.asp HTTP/1.1\r\nHost: x\r\n", "X-Filler: " + std::string(88, 'b') + "\r\n",
       "HTTP/1.1 431"},
      {"one header line without an end", "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Long: ", std::string(65536, 'c'),
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    bool answered = false;
    std::string reply = Flood(fd, c.start, c.chunk, Flooded, answered);
    close(fd);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply.substr(0, 80);
    // A few MiB for a sanitizer's bookkeeping; the flood itself is 64 MiB.
    EXPECT_LT(ResidentKiB(server.pid()) - before, 16 * 1024) << "KiB resident before: " << before;
  }
  EXPECT_EQ(Request(server.url("/do.asp")).status, 200);
}

// A request's body is read before the answer, so that nothing inside it is ever
// taken for a request of its own.
TEST(TimesyncServerLimits, RequestInsideABodyIsNeverAnswered) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  const std::string inner = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", inner.size());
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> statuses;  // every answer on the connection
    bool closed;                        // the server ends the connection after them
  } cases[] = {
      {"length-framed body", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) +
                                 "\r\n\r\n" + inner,
       {"HTTP/1.1 405"}, false},
      {"chunked body", "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           std::string(chunk_size) + "\r\n" + inner + "\r\n0\r\n\r\n",
       {"HTTP/1.1 405"}, false},
      {"both framings", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            std::string(chunk_size) + "\r\n" + inner + "\r\n0\r\n\r\n",
       {"HTTP/1.1 400"}, true},
      {"body over the limit", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + inner,
       {"HTTP/1.1 413"}, true},
      {"GET with a body", "GET /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) +
                              "\r\n\r\n" + inner,
       {"HTTP/1.1 200"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    bool closed = false;
    // Long enough for a second answer to come, were the body read as a request.
    std::string reply = ReadUntilClosed(fd, seconds{2}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(reply), c.statuses) << reply;
    EXPECT_EQ(closed, c.closed);
  }

  // The answer waits for the whole body.
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(fd, milliseconds{700}, closed, true), "") << "answered before the body came";
  send(fd, "0123456789", 10, MSG_NOSIGNAL);
  EXPECT_EQ(StatusLines(ReadUntilClosed(fd, seconds{5}, closed, true)), std::vector<std::string>{"HTTP/1.1 405"});
  close(fd);
}

// Clients that send a byte now and then are closed when the request's deadline
// ends, counted from its first byte, and meanwhile others are answered.
TEST(TimesyncServerLimits, DrippingClientsAreClosedAtTheDeadline) {
  constexpr int Drippers = 200;
  RaiseOwnDescriptorLimit(Drippers + 100);
  ServerProcess server({"--header-timeout", "2", "--idle-timeout", "30", "--max-connections-per-address", "1000"});
  ASSERT_NE(server.port(), 0);
  std::vector<int> fds;
  for (int i = 0; i < Drippers; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'd') + "\r\n\r\n";
  const auto first_byte = steady_clock::now();
  std::vector<steady_clock::time_point> closed_at(fds.size());
  std::size_t open = fds.size();
  std::size_t at = 0;
  int answered = 0;
  // One byte to each every 250 ms: the whole request would take 60 s.
  while (open > 0 && steady_clock::now() - first_byte < seconds{20}) {
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (closed_at[k] != steady_clock::time_point{}) continue;
      char buf[256];
      ssize_t n = recv(fds[k], buf, sizeof buf, MSG_DONTWAIT);
      bool gone = n == 0 || (n < 0 && errno != EAGAIN) ||
                  send(fds[k], &request[at % request.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 408", 0) != 0)
        ADD_FAILURE() << "a dripping client was answered: " << std::string(buf, static_cast<std::size_t>(n));
      if (n > 0) gone = true;  // its 408: the close follows
      if (gone) {
        closed_at[k] = steady_clock::now();
        --open;
      }
    }
    ++at;
    HttpReply reply = Request(server.url("/do.asp"));
    EXPECT_EQ(reply.status, 200);
    answered += reply.status == 200;
    std::this_thread::sleep_for(milliseconds{250});
  }
  EXPECT_EQ(open, 0u) << "dripping clients still open 20 s after their first byte";
  for (std::size_t k = 0; k < fds.size(); ++k) {
    close(fds[k]);
    if (closed_at[k] == steady_clock::time_point{}) continue;
    // Not before the deadline; after it, within what a loaded machine needs.
    EXPECT_GE(closed_at[k] - first_byte, milliseconds{1900}) << k;
    EXPECT_LE(closed_at[k] - first_byte, seconds{10}) << k;
  }
  EXPECT_GT(answered, 0);
}

// Ten thousand connections that send nothing cost the others nothing.
TEST(TimesyncServerLimits, RequestBesideTenThousandIdleConnectionsIsAnswered) {
  constexpr int Idle = 10000;
  RaiseOwnDescriptorLimit(Idle + 200);
  ServerProcess server({"--idle-timeout", "120", "--max-connections-per-address", "20000"});
  ASSERT_NE(server.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < Idle; ++i) {
    int fd = Connect(server.port());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(Idle));
  // Every one of them accepted and still open.
  HttpReply metrics;
  for (int i = 0; i < 100; ++i) {
    metrics = Request(server.url("/metrics"));
    if (metrics.body.find("timesync_open_connections " + std::to_string(Idle + 1) + "\n") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds{100});
  }
  EXPECT_NE(metrics.body.find("timesync_open_connections " + std::to_string(Idle + 1) + "\n"), std::string::npos)
      << metrics.body;
  for (int i = 0; i < 20; ++i) {
    HttpReply reply = Request(server.url("/do.asp"));
    EXPECT_EQ(reply.status, 200) << i;
    // A quiet machine needs about a millisecond.
    EXPECT_LT(reply.received - reply.sent, milliseconds{1000}) << i;
  }
  for (int fd : idle) close(fd);
}

TEST(TimesyncServerLimits, ConnectionCapsCloseTheExtraOnesAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int held;                // connections that fill the cap
    const char* overFrom;   // a further connection from here is closed at once
    const char* otherFrom;  // while one from here is answered ("" : none is)
    const char* counted;     // the counter of connections closed at once
  } cases[] = {
      {"open connections", {"--max-connections", "5", "--max-connections-per-address", "100"}, 5, "127.0.0.1", "",
       "timesync_connections_refused_total{reason=\"max-connections\"} "},
      {"per client address", {"--max-connections-per-address", "3"}, 3, "127.0.0.1", "127.0.0.2",
       "timesync_connections_refused_total{reason=\"max-connections-per-address\"} "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.args);
    ASSERT_NE(server.port(), 0);
    std::vector<int> held;
    for (int i = 0; i < c.held; ++i) held.push_back(ConnectFrom(server.port(), "127.0.0.1"));
    // The cap counts a connection once the server has taken it off the queue.
    EXPECT_TRUE(AllAccepted(server.port()));
    int over = ConnectFrom(server.port(), c.overFrom);
    ASSERT_GE(over, 0);
    std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
    send(over, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(over, seconds{3}, closed), "");
    EXPECT_TRUE(closed);
    close(over);
    if (*c.otherFrom) {
      int other = ConnectFrom(server.port(), c.otherFrom);
      send(other, request.data(), request.size(), MSG_NOSIGNAL);
      EXPECT_EQ(StatusLines(ReadUntilClosed(other, seconds{3}, closed, true)), std::vector<std::string>{"HTTP/1.1 200"});
      close(other);
    }
    // A place that comes free is taken again.
    close(held.back());
    held.pop_back();
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      answered = Request(server.url("/do.asp")).status == 200;
      if (!answered) std::this_thread::sleep_for(milliseconds{100});
    }
    EXPECT_TRUE(answered);
    for (int fd : held) close(fd);
    HttpReply metrics;
    for (int i = 0; i < 50 && metrics.status != 200; ++i) {
      metrics = Request(server.url("/metrics"));
      if (metrics.status != 200) std::this_thread::sleep_for(milliseconds{100});
    }
    auto at = metrics.body.find(c.counted);
    ASSERT_NE(at, std::string::npos) << metrics.body;
    EXPECT_GE(std::stol(metrics.body.substr(at + std::strlen(c.counted))), 1) << metrics.body;
  }
}

// A connection's own limits: so many requests, so long idle, so long for an
// answer the client does not take.
TEST(TimesyncServerLimits, ConnectionsEndAtTheirLimits) {
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    SCOPED_TRACE("requests per connection");
    ServerProcess server({"--max-requests-per-connection", "3"});
    ASSERT_NE(server.port(), 0);
    int fd = Connect(server.port());
    std::string four = request + request + request + request;
    send(fd, four.data(), four.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(reply).size(), 3u) << reply;
    EXPECT_EQ(CountOf(reply, "Connection: close\r\n"), 1) << reply;
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("idle after an answer");
    ServerProcess server({"--idle-timeout", "1"});
    ASSERT_NE(server.port(), 0);
    int fd = Connect(server.port());
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    auto sent = steady_clock::now();
    std::string reply = ReadUntilClosed(fd, seconds{8}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(reply).size(), 1u) << reply;
    EXPECT_TRUE(closed);
    EXPECT_GE(steady_clock::now() - sent, milliseconds{900});
  }
  {
    SCOPED_TRACE("answers not taken");
    ServerProcess server({"--write-timeout", "1", "--max-requests-per-connection", "100000000"});
    ASSERT_NE(server.port(), 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // set before the connection, so that the window stays small
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Requests for the product page, never reading the answers: the server's
    // writes fill the buffers and stop.
    std::string page = "GET /soft/002.htm HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string many;
    for (int i = 0; i < 100; ++i) many += page;
    bool ended = false;
    auto deadline = steady_clock::now() + seconds{30};
    while (!ended && steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) > 0 && send(fd, many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        ended = true;
      if (p.revents & (POLLERR | POLLHUP)) ended = true;
    }
    close(fd);
    EXPECT_TRUE(ended) << "the connection was not closed";
    HttpReply metrics = Request(server.url("/metrics"));
    EXPECT_EQ(metrics.body.find("timesync_connections_timed_out_total 0\n"), std::string::npos) << metrics.body;
  }
}

// ---- the request log ------------------------------------------------------

TEST(TimesyncServerLog, RequestBytesCannotForgeOrColourALine) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  struct Case {
    std::string target;  // as sent
    std::string logged;  // as it must appear between the quotes
  } cases[] = {
      {"/do.asp?%0d%0a127.0.0.1:1%20%22GET%20/x%22%20200", "/do.asp?%0d%0a127.0.0.1:1%20%22GET%20/x%22%20200"},
      {"/a\"b\\c", "/a\\x22b\\x5cc"},
      {"/\x80\xff\x9b", "/\\x80\\xff\\x9b"},
      {"/" + std::string(3000, 'x'), "/" + std::string(255, 'x') + "...[3001 bytes]"},
  };
  for (const auto& c : cases) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(StatusLines(ReadUntilClosed(fd, seconds{3}, closed)).size(), 1u);
    close(fd);
  }
  // A control byte in the target is no request at all.
  int fd = Connect(server.port());
  std::string request = "GET /\x1b[2J\r HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(StatusLines(ReadUntilClosed(fd, seconds{3}, closed)), std::vector<std::string>{"HTTP/1.1 400"});
  close(fd);

  ASSERT_EQ(server.Stop(SIGTERM), 0);
  const std::string& log = server.log();
  for (const auto& c : cases) EXPECT_NE(log.find(" \"GET " + c.logged + "\" "), std::string::npos) << c.logged;
  EXPECT_NE(log.find(" \"-\" 400\n"), std::string::npos) << log;
  // Every line is the server's own: no byte outside printable ASCII, and each
  // request line starts with the client's address.
  for (char ch : log) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << static_cast<int>(ch);
  std::size_t start = 0;
  for (auto end = log.find('\n'); end != std::string::npos; start = end + 1, end = log.find('\n', start)) {
    std::string line = log.substr(start, end - start);
    if (line.rfind("listening on", 0) == 0 || line == "stopped") continue;
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(127\.0\.0\.1:\d+ "[^"]*" \d{3})"))) << line;
  }
}

// Nobody reads the server's standard output: answers still come, the lines
// that do not fit are dropped and counted, and the stop is not held up.
TEST(TimesyncServerLog, StalledReaderDoesNotHoldAnswers) {
  ServerProcess server({"--log-queue", "100"});  // its output pipe is read only when it stops
  ASSERT_NE(server.port(), 0);
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, server.url("/do.asp?" + std::string(400, 'p')).c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
    return size * count;
  });
  // About 300 bytes a line: a pipe's 64 KiB fill after a few hundred.
  int ok = 0;
  for (int i = 0; i < 3000; ++i) {
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    ok += status == 200;
  }
  curl_easy_cleanup(curl);
  EXPECT_EQ(ok, 3000);
  HttpReply metrics = Request(server.url("/metrics"));
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(metrics.body, dropped, std::regex(R"(timesync_log_lines_dropped_total (\d+))")))
      << metrics.body;
  EXPECT_GT(std::stol(dropped[1]), 0);
  EXPECT_EQ(server.Stop(SIGTERM, seconds{10}), 0);
}

// ---- framing: one request is always one request ----------------------------

// Every request whose framing two readers could read apart, or that is no
// request at all, gets one 400 and a closed connection; what follows it (here
// a request for /metrics) is never answered.
std::vector<std::pair<std::string, std::string>> BadFramings() {
  const std::string inner = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /do.asp HTTP/1.1\r\nHost: x\r\n";
  auto chunked = [&](const std::string& extension) {
    return post + "Transfer-Encoding: chunked\r\n\r\n5" + extension + "\r\nhello\r\n0\r\n\r\n" + inner;
  };
  return {
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n" + inner},
      {"identity coding", post + "Transfer-Encoding: identity\r\n\r\n" + inner},
      {"quoted chunked", post + "Transfer-Encoding: \"chunked\"\r\n\r\n" + inner},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + inner},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + inner},
      {"gzip field, chunked field", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner},
      {"chunked then a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + inner},
      {"a length then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner},
      {"chunked in HTTP/1.0", "POST /do.asp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" + inner},
      {"chunk extension over the limit", chunked(";a=" + std::string(5000, 'e'))},
      {"chunk extension past the buffer", chunked(";a=" + std::string(40000, 'e'))},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" + inner},
      {"no Host", "GET /do.asp HTTP/1.1\r\n\r\n" + inner},
      {"two Hosts", "GET /do.asp HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + inner},
      {"a bad Host", "GET /do.asp HTTP/1.1\r\nHost: x y\r\n\r\n" + inner},
      {"a Host with a path", "GET /do.asp HTTP/1.1\r\nHost: x/y\r\n\r\n" + inner},
      {"an empty IP literal as Host", "GET /do.asp HTTP/1.1\r\nHost: []\r\n\r\n" + inner},
      {"an empty IP literal with a port", "GET /do.asp HTTP/1.1\r\nHost: []:80\r\n\r\n" + inner},
      {"no IPv6 address as Host", "GET /do.asp HTTP/1.1\r\nHost: [1::2::3]\r\n\r\n" + inner},
      // The authority of a target in absolute form stands in for Host and is held to the same rules.
      {"an empty host in the target", "GET http:///do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      {"an empty IP literal in the target", "GET http://[]/do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      {"no IPv6 address in the target", "GET HTTPS://[1::2::3]:80/do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      {"userinfo in the target", "GET http://u:p@x/do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      // A field folded onto a second line: a reader that does not join the lines frames it otherwise.
      {"folded Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + inner},
      {"folded Content-Length", post + "Content-Length:\r\n\t5\r\n\r\nhello" + inner},
      {"another field folded", "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n" + inner},
      {"a folded trailer field", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Note: a\r\n b\r\n\r\n" + inner},
  };
}

TEST(TimesyncServerFraming, EachBadFramingGetsOne400AndTheClose) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  for (const auto& [name, request] : BadFramings()) {
    SCOPED_TRACE(name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 400"}) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
  }
  // Counted as refusals, not as answers for a path.
  HttpReply metrics = Request(server.url("/metrics"));
  EXPECT_NE(metrics.body.find("timesync_requests_refused_total{status=\"400\"} " + std::to_string(BadFramings().size()) + "\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("timesync_requests_total{path=\"other\",status=\"400\"} 0\n"), std::string::npos)
      << metrics.body;
  EXPECT_EQ(Request(server.url("/do.asp")).status, 200);
}

// Well-framed requests of the kinds clients send.
TEST(TimesyncServerFraming, ProtocolCornersAreAnswered) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> statuses;
    std::vector<std::string> fields;  // in the answers, in this order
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
         std::string r = "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    bool closed = false;
    // Long enough for every answer; a connection kept open ends at the idle timeout, later.
    std::string reply = ReadUntilClosed(fd, seconds{2}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(reply), c.statuses) << reply;
    std::size_t at = 0;
    for (const auto& field : c.fields) {
      at = reply.find("\r\n" + field + "\r\n", at);
      EXPECT_NE(at, std::string::npos) << field << " in " << reply;
      if (at == std::string::npos) break;
      ++at;
    }
    EXPECT_EQ(closed, c.closed);
  }
}

// 16 KiB of header means 16 KiB, whether it comes at once or in pieces.
TEST(TimesyncServerFraming, HeaderLimitIsExactHoweverTheBytesArrive) {
  ServerProcess server({"--max-header-bytes", "16384"});
  ASSERT_NE(server.port(), 0);
  auto requestOf = [](std::size_t total) {
    std::string start = "GET /do.asp HTTP/1.1\r\nHost: x\r\n";
    std::string fields;
    for (int i = 0; i < 3; ++i) fields += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'f') + "\r\n";
    std::string last = "X-Last: ";
    std::size_t fixed = start.size() + fields.size() + last.size() + 4;  // its CR LF and the empty line
    return start + fields + last + std::string(total - fixed, 'l') + "\r\n\r\n";
  };
  struct Case {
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
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t at = 0; at < request.size(); at += c.piece) {
      send(fd, request.data() + at, std::min(c.piece, request.size() - at), MSG_NOSIGNAL);
      if (c.piece < 1000 && at % 700 == 0) std::this_thread::sleep_for(milliseconds{1});
    }
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed, true);
    close(fd);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 80);
  }
}

// ---- TLS ----------------------------------------------------------------------

// A certificate made for the test, in a folder of its own.
struct TestCertificate {
  explicit TestCertificate(bool rsa = false) {
    char name[] = "/tmp/timesync-tls-XXXXXX";
    folder = mkdtemp(name) ? name : "";
    cert = folder + "/cert.pem";
    key = folder + "/key.pem";
    made = RunProgram({"openssl", "req", "-x509", "-newkey", rsa ? "rsa:2048" : "ec", "-pkeyopt",
                       rsa ? "rsa_keygen_bits:2048" : "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                       "/CN=localhost", "-keyout", key, "-out", cert},
                      seconds{60})
               .exitCode == 0;
  }
  ~TestCertificate() { RunProgram({"rm", "-rf", folder}, seconds{10}); }
  std::string folder, cert, key;
  bool made = false;
};

// CPU seconds a process has used (user and system), from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sends `bytes` over TLS and reads what comes back until the close or the time is up.
std::string TlsExchange(int port, const std::string& bytes, milliseconds limit, bool& closed,
                        std::string* cipher = nullptr, const char* offer = nullptr) {
  closed = false;
  int fd = Connect(port);
  if (fd < 0) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (offer) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, offer);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string reply;
  if (SSL_connect(ssl) == 1) {
    if (cipher) *cipher = SSL_get_cipher_name(ssl);
    for (std::size_t at = 0; at < bytes.size();) {
      int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 16384)));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (SSL_pending(ssl) == 0 && poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        break;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    closed = true;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return reply;
}

// Over TLS the same framing rules hold, and a chunk line that never ends costs
// no more than reading it.
TEST(TimesyncServerTls, BadFramingIsRefusedWithoutSpinning) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  ServerProcess server({"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--threads", "1"});
  ASSERT_NE(server.port(), 0);
  bool closed = false;
  std::string cipher;
  EXPECT_EQ(StatusLines(TlsExchange(server.port(), "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    seconds{5}, closed, &cipher)),
            std::vector<std::string>{"HTTP/1.1 200"});
  EXPECT_TRUE(cipher.find("GCM") != std::string::npos || cipher.find("CHACHA20") != std::string::npos) << cipher;
  // Suites without forward secrecy or authenticated encryption are not spoken.
  for (const char* offer : {"AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA256"}) {
    SCOPED_TRACE(offer);
    EXPECT_EQ(TlsExchange(server.port(), "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n", seconds{5}, closed, nullptr, offer),
              "");
    EXPECT_TRUE(closed);
  }
  for (const auto& [name, request] : BadFramings()) {
    SCOPED_TRACE(name);
    const double before = CpuSeconds(server.pid());
    std::string reply = TlsExchange(server.port(), request, seconds{5}, closed);
    EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 400"}) << reply;
    EXPECT_TRUE(closed);
    // A spinning thread would take seconds of CPU per request; a loaded sanitizer build needs a few hundredths.
    EXPECT_LT(CpuSeconds(server.pid()) - before, 1.0);
  }
  EXPECT_EQ(StatusLines(TlsExchange(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    seconds{5}, closed)),
            std::vector<std::string>{"HTTP/1.1 200"});
}

// With an RSA certificate the key exchange is ECDHE only: DHE, several times
// the handshake's CPU, is not offered. Asked for in TLS 1.2 as openssl
// s_client -tls1_2 -cipher asks for it.
TEST(TimesyncServerTls, RsaCertificateSpeaksEcdheOnly) {
  TestCertificate certificate(true);
  ASSERT_TRUE(certificate.made);
  ServerProcess server({"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--threads", "1"});
  ASSERT_NE(server.port(), 0);
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* offer;
    bool answered;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},  {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"DHE-RSA-AES128-GCM-SHA256", false},   {"DHE-RSA-AES256-GCM-SHA384", false},
      {"DHE-RSA-CHACHA20-POLY1305", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    bool closed = false;
    std::string cipher;
    std::string reply = TlsExchange(server.port(), request, seconds{5}, closed, &cipher, c.offer);
    EXPECT_TRUE(closed);
    if (c.answered) {
      EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 200"}) << reply;
      EXPECT_EQ(cipher, c.offer);
    } else {
      EXPECT_EQ(reply, "");
    }
  }
}

// ---- the process ----------------------------------------------------------------

// One client connection, plain or TLS, driven a step at a time.
class StopClient {
 public:
  StopClient(int port, bool tls) : fd_(Connect(port)) {
    if (!tls || fd_ < 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~StopClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  StopClient(const StopClient&) = delete;
  StopClient& operator=(const StopClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  // TLS: the client's first flight sent, and the server's answer to it seen
  // arriving (not read): the server is inside the handshake.
  bool BeginHandshake() {
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    const int r = SSL_connect(ssl_);
    const bool waiting = r < 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    fcntl(fd_, F_SETFL, flags);
    pollfd p{fd_, POLLIN, 0};
    return waiting && poll(&p, 1, 10000) == 1;
  }
  bool FinishHandshake() { return SSL_connect(ssl_) == 1; }
  void Send(const std::string& bytes) {
    if (ssl_)
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    else
      send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // What the server sends until it closes, or until one whole answer has come
  // when `one` is set, or the time is up.
  std::string Receive(milliseconds limit, bool& closed, bool one = false) {
    std::string text;
    closed = false;
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (one && WholeAnswer(text)) break;
      pollfd p{fd_, POLLIN, 0};
      if ((!ssl_ || SSL_pending(ssl_) == 0) && poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  static bool WholeAnswer(const std::string& text) {
    const auto head = text.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    std::smatch length;
    const std::string header = text.substr(0, head);
    if (!std::regex_search(header, length, std::regex("Content-Length: ([0-9]+)"))) return true;
    return text.size() >= head + 4 + std::stoul(length[1].str());
  }
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// SIGTERM finishes what each connection has begun within the grace: a request
// whose first bytes came after a keep-alive answer, and a TLS handshake under
// way or just made, are answered with "Connection: close" and then closed; a
// keep-alive connection waiting for its next request is closed at once.
TEST(TimesyncServerProcess, StopFinishesWhatConnectionsHaveBegun) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  enum class Stage { KeepAliveIdle, KeepAliveMidRequest, MidHandshake, AfterHandshake, AfterHandshakeSilent };
  struct Case {
    const char* name;
    bool tls;
    Stage stage;
  } cases[] = {
      {"plain, waiting after an answer", false, Stage::KeepAliveIdle},
      {"plain, a request begun after an answer", false, Stage::KeepAliveMidRequest},
      {"TLS, waiting after an answer", true, Stage::KeepAliveIdle},
      {"TLS, a request begun after an answer", true, Stage::KeepAliveMidRequest},
      {"TLS, inside the handshake", true, Stage::MidHandshake},
      {"TLS, the handshake made, no request yet", true, Stage::AfterHandshake},
      // ... but one that sends nothing does not hold the stop for its idle timeout.
      {"TLS, the handshake made, nothing sent", true, Stage::AfterHandshakeSilent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--shutdown-grace", "20", "--idle-timeout", "30", "--threads", "1"};
    if (c.tls) args.insert(args.end(), {"--tls-cert", certificate.cert, "--tls-key", certificate.key});
    ServerProcess server(args);
    ASSERT_NE(server.port(), 0);
    StopClient client(server.port(), c.tls);
    ASSERT_TRUE(client.ok());
    bool closed = false;
    if (c.stage == Stage::MidHandshake) {
      ASSERT_TRUE(client.BeginHandshake());
    } else {
      if (c.tls) {
        ASSERT_TRUE(client.FinishHandshake());
      }
      if (c.stage != Stage::AfterHandshake && c.stage != Stage::AfterHandshakeSilent) {
        client.Send(request);
        ASSERT_EQ(StatusLines(client.Receive(seconds{10}, closed, true)), std::vector<std::string>{"HTTP/1.1 200"});
        ASSERT_FALSE(closed);
      }
      // On loopback the bytes are at the server's socket once sent.
      if (c.stage == Stage::KeepAliveMidRequest) client.Send(request.substr(0, 10));
    }
    // A connection that never sent a byte, on the same (single) thread: its
    // close says the stop has reached the connections.
    int idle = Connect(server.port());
    ASSERT_TRUE(AllAccepted(server.port()));
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(ReadUntilClosed(idle, seconds{10}, closed), "");
    EXPECT_TRUE(closed);
    close(idle);
    if (c.stage == Stage::KeepAliveIdle || c.stage == Stage::AfterHandshakeSilent) {
      // Closed within a bound far below the 30 s idle timeout and the 20 s grace.
      const auto stopped = steady_clock::now();
      EXPECT_EQ(client.Receive(seconds{15}, closed), "");
      EXPECT_TRUE(closed);
      EXPECT_LT(steady_clock::now() - stopped, seconds{15});
    } else {
      if (c.stage == Stage::MidHandshake) {
        ASSERT_TRUE(client.FinishHandshake());
      }
      client.Send(c.stage == Stage::KeepAliveMidRequest ? request.substr(10) : request);
      std::string reply = client.Receive(seconds{10}, closed);
      EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 200"}) << reply;
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      EXPECT_TRUE(closed);
    }
    EXPECT_EQ(server.Stop(0, seconds{20}), 0);
  }
}

// The port a process listens on, found from its own descriptors.
int ListeningPortOf(pid_t pid) {
  auto deadline = steady_clock::now() + seconds{10};
  while (steady_clock::now() < deadline) {
    for (const auto& s : ListeningSockets()) {
      std::string want = "socket:[" + std::to_string(s.inode) + "]";
      for (int fd = 0; fd < 64; ++fd) {
        char target[64] = {};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && want == target) return s.port;
      }
    }
    std::this_thread::sleep_for(milliseconds{20});
  }
  return 0;
}

// Started with standard output closed, the server never hands a client the
// request log: the client's socket cannot become descriptor 1.
TEST(TimesyncServerProcess, ClosedStandardOutputNeverReachesAClient) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(STDOUT_FILENO);
    execl(TIMESYNC_SERVER_PATH, TIMESYNC_SERVER_PATH, "--listen", "127.0.0.1:0", "--trust-local-clock", "--threads",
          "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  int port = ListeningPortOf(pid);
  ASSERT_NE(port, 0);
  // The first clients take the lowest free descriptors.
  std::vector<int> quiet;
  for (int i = 0; i < 3; ++i) quiet.push_back(Connect(port));
  EXPECT_TRUE(AllAccepted(port));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Request("http://127.0.0.1:" + std::to_string(port) + "/do.asp?secret=" + std::to_string(i)).status, 200);
  for (int fd : quiet) {
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(fd, milliseconds{300}, closed), "");
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed);
    EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 200"}) << reply;
    EXPECT_EQ(reply.find("secret"), std::string::npos) << reply;
    close(fd);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// SIGTERM: no new connections, and every request already begun is answered.
TEST(TimesyncServerProcess, StopAnswersTheRequestsInFlight) {
  constexpr int InFlight = 50;
  ServerProcess server({"--shutdown-grace", "20"});
  ASSERT_NE(server.port(), 0);
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < InFlight; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    send(fd, request.data(), request.size() - 1, MSG_NOSIGNAL);  // all but the last byte
    fds.push_back(fd);
  }
  HttpReply metrics;
  for (int i = 0; i < 100; ++i) {
    metrics = Request(server.url("/metrics"));
    if (metrics.body.find("timesync_open_connections " + std::to_string(InFlight + 1) + "\n") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds{50});
  }
  ASSERT_NE(metrics.body.find("timesync_open_connections " + std::to_string(InFlight + 1) + "\n"), std::string::npos)
      << metrics.body;
  int idle = Connect(server.port());  // waits for nothing: closed at the stop
  ASSERT_TRUE(AllAccepted(server.port()));
  kill(server.pid(), SIGTERM);
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(idle, seconds{5}, closed), "");
  EXPECT_TRUE(closed);
  close(idle);
  for (int fd : fds) send(fd, "\n", 1, MSG_NOSIGNAL);
  int answered = 0;
  for (int fd : fds) {
    std::string reply = ReadUntilClosed(fd, seconds{10}, closed);
    answered += StatusLines(reply) == std::vector<std::string>{"HTTP/1.1 200"} &&
                reply.find("Connection: close\r\n") != std::string::npos && closed;
    close(fd);
  }
  EXPECT_EQ(answered, InFlight);
  EXPECT_EQ(server.Stop(0, seconds{20}), 0);  // already signalled: waits for the end
  EXPECT_NE(server.log().find("stopped\n"), std::string::npos) << server.log().substr(0, 200);
}

TEST(TimesyncServerProcess, HangupIsIgnored) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  for (int i = 0; i < 3; ++i) {
    kill(server.pid(), SIGHUP);
    EXPECT_EQ(Request(server.url("/do.asp")).status, 200) << i;
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Every series is there from the start, at zero.
TEST(TimesyncServerProcess, MetricSeriesArePresentFromTheStart) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  HttpReply metrics = Request(server.url("/metrics"));
  for (const char* series :
       {"timesync_requests_total{path=\"/do.asp\",status=\"200\"} 0\n", "timesync_requests_total{path=\"/health\",status=\"503\"} 0\n",
        "timesync_requests_refused_total{status=\"408\"} 0\n", "timesync_requests_refused_total{status=\"431\"} 0\n",
        "timesync_connections_refused_total{reason=\"max-connections-per-address\"} 0\n",
        "timesync_connections_refused_total{reason=\"max-tls-connections\"} 0\n",
        "timesync_connections_timed_out_total 0\n"})
    EXPECT_NE(metrics.body.find(series), std::string::npos) << series;
}

// ---- the clock it vouches for ---------------------------------------------

// Without --trust-local-clock the answer follows what the kernel says of this
// machine's clock (the handling of each state is tested on the service itself).
TEST(TimesyncServerClock, UntrustedClockFollowsTheKernel) {
  timex tx{};
  int state = ntp_adjtime(&tx);  // modes 0: reads only
  bool synchronized = state != TIME_ERROR && state != -1 && !(tx.status & STA_UNSYNC);
  ServerProcess server({}, false);
  ASSERT_NE(server.port(), 0);
  HttpReply answer = Request(server.url("/do.asp"));
  HttpReply health = Request(server.url("/health"));
  if (synchronized) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(health.status, 200);
  } else {
    EXPECT_EQ(answer.status, 503);
    EXPECT_FALSE(answer.headers["retry-after"].empty());
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "unsynchronized\n");
  }
  HttpReply metrics = Request(server.url("/metrics"));
  EXPECT_NE(metrics.body.find(std::string("timesync_clock_synchronized ") + (synchronized ? "1" : "0")),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("timesync_clock_estimated_error_seconds "), std::string::npos);
}

}  // namespace
