// timesync-server as a process: how it starts or refuses to, its stop
// signals and what they finish, and its standard output. The real program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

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
  // Two writes (over TLS, two records) that reach the server in one segment.
  void SendTogether(const std::string& first, const std::string& second) {
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    Send(first);
    Send(second);
    on = 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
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
  enum class Stage { KeepAliveIdle, KeepAliveMidRequest, KeepAliveMidRequestThenNext, MidHandshake, AfterHandshake,
                     AfterHandshakeSilent };
  struct Case {
    const char* name;
    bool tls;
    Stage stage;
  } cases[] = {
      {"plain, waiting after an answer", false, Stage::KeepAliveIdle},
      {"plain, a request begun after an answer", false, Stage::KeepAliveMidRequest},
      {"TLS, waiting after an answer", true, Stage::KeepAliveIdle},
      {"TLS, a request begun after an answer", true, Stage::KeepAliveMidRequest},
      // The request's rest and the next request come together (over TLS, each
      // in a record of its own): the next one has arrived, and is answered too.
      {"plain, a request's rest and the next one together", false, Stage::KeepAliveMidRequestThenNext},
      {"TLS, a request's rest and the next one together", true, Stage::KeepAliveMidRequestThenNext},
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
      if (c.stage == Stage::KeepAliveMidRequest || c.stage == Stage::KeepAliveMidRequestThenNext)
        client.Send(request.substr(0, 10));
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
      std::vector<std::string> answers = {"HTTP/1.1 200"};
      if (c.stage == Stage::KeepAliveMidRequestThenNext) {
        client.SendTogether(request.substr(10), request);
        answers.push_back("HTTP/1.1 200");
      } else {
        client.Send(c.stage == Stage::KeepAliveMidRequest ? request.substr(10) : request);
      }
      std::string reply = client.Receive(seconds{10}, closed);
      EXPECT_EQ(StatusLines(reply), answers) << reply;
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

}  // namespace
