// timesync-server's request log and its metrics: what a request can put in
// the log, a reader that stops, and the series /metrics shows.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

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

}  // namespace
