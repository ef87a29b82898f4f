// timesync-server under a storm of new clients: the real program on loopback
// with 2,000 keep-alive clients each asking one request after another, and then
// 3,000 more that connect at once. Each of the 3,000 must get its whole answer,
// and within a bound: a server that took the backlog only between long passes
// over its busy connections would leave the newcomers waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/serverprocess.h"

namespace {

using namespace std::chrono;

constexpr int Busy = 2000;
constexpr int Storm = 3000;
// What a storm client may wait from its connect() to the last byte of its
// answer. Against an epoll loop that takes its whole backlog at each wake and
// does nothing else (bench/ceiling.c), these clients see 0.10-0.15 s for the
// slowest of the 3,000 on the 8-core development machine, with one thread or
// two; the bound is several times that, and several times more again where a
// sanitizer makes every request slower. The test prints what it saw.
#if defined(__SANITIZE_THREAD__)
constexpr milliseconds StormBound{10000};
#elif defined(__SANITIZE_ADDRESS__)
constexpr milliseconds StormBound{5000};
#else
constexpr milliseconds StormBound{1000};
#endif
// After this a client with no answer is one that was never answered.
constexpr seconds GiveUp{30};

const char Request[] = "GET /do.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// 0 while the answer is incomplete, its length once whole, -1 when what came
// cannot be a 200 answer with a body (another status, no length, too much).
long CompleteAnswer(const std::string& in) {
  const auto headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return in.size() > 16384 ? -1 : 0;
  if (in.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  std::string head = in.substr(0, headEnd + 2);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return -1;
  char* end = nullptr;
  const long length = std::strtol(head.c_str() + field + 17, &end, 10);
  if (length <= 0 || length > 4096) return -1;
  const std::size_t whole = headEnd + 4 + static_cast<std::size_t>(length);
  if (in.size() < whole) return 0;
  // The body's first line is the service time, yyyy-mm-dd hh:nn:ss...
  const std::string body = in.substr(headEnd + 4, static_cast<std::size_t>(length));
  if (body.size() < 19 || body[4] != '-' || body[7] != '-' || body[10] != ' ' || body[13] != ':') return -1;
  return static_cast<long>(whole);
}

int ConnectNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// A set of clients on one epoll loop in one thread. Each sends GET /do.asp
// once connected and reads the whole answer; a busy one then asks again on the
// same connection, the others close and keep the time it took.
class Clients {
 public:
  Clients(int port, int count, bool busy) : busy_(busy), conns_(static_cast<std::size_t>(count)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    started_ = steady_clock::now();
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      c.started = steady_clock::now();
      c.fd = ConnectNonBlocking(port);
      if (c.fd < 0) {
        c.state = Conn::Failed;
        ++failedCount_;
        --open_;
        continue;
      }
      epoll_event e{};
      e.events = EPOLLOUT;
      e.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &e);
    }
    connectsTook_ = steady_clock::now() - started_;
  }
  ~Clients() {
    for (Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
    close(epoll_);
  }

  // Serves the clients until stop is set (busy) or until each has its answer
  // or failed (not busy), at most until the deadline.
  void Run(const std::atomic<bool>& stop, steady_clock::time_point deadline) {
    std::vector<epoll_event> events(512);
    while (!stop && steady_clock::now() < deadline && (busy_ || open_ > 0)) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) Serve(events[static_cast<std::size_t>(k)].data.u64);
    }
  }

  // These three may be read while another thread runs the loop.
  int answered() const { return answeredCount_.load(); }
  int failed() const { return failedCount_.load(); }
  // Clients that got at least one answer.
  int withAnswers() const { return withAnswersCount_.load(); }
  // The rest only once Run has returned.
  int unanswered() const {
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.state != Conn::Done; }));
  }
  // Of the clients answered once and closed: the longest wait, and the time
  // from the first connect() to the last answer.
  milliseconds worst() const {
    steady_clock::duration w{};
    for (const Conn& c : conns_)
      if (c.state == Conn::Done) w = std::max(w, c.finished - c.started);
    return duration_cast<milliseconds>(w);
  }
  milliseconds median() const {
    std::vector<steady_clock::duration> waits;
    for (const Conn& c : conns_)
      if (c.state == Conn::Done) waits.push_back(c.finished - c.started);
    if (waits.empty()) return milliseconds{0};
    std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(waits.size() / 2), waits.end());
    return duration_cast<milliseconds>(waits[waits.size() / 2]);
  }
  milliseconds lastAnswer() const {
    steady_clock::time_point last = started_;
    for (const Conn& c : conns_)
      if (c.state == Conn::Done) last = std::max(last, c.finished);
    return duration_cast<milliseconds>(last - started_);
  }
  milliseconds connectsTook() const { return duration_cast<milliseconds>(connectsTook_); }

 private:
  struct Conn {
    enum State { Connecting, Waiting, Done, Failed };
    int fd = -1;
    State state = Connecting;
    std::string in;
    int answers = 0;
    steady_clock::time_point started, finished;
  };

  void Fail(Conn& c) {
    c.state = Conn::Failed;
    ++failedCount_;
    close(c.fd);
    c.fd = -1;
    --open_;
  }

  bool Send(Conn& c, std::size_t i) {
    if (send(c.fd, Request, sizeof Request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof Request - 1)) return false;
    if (c.state == Conn::Connecting) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
    }
    c.state = Conn::Waiting;
    return true;
  }

  void Serve(std::size_t i) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    if (c.state == Conn::Connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 || !Send(c, i)) Fail(c);
      return;
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      Fail(c);  // closed or reset before its answer was whole
      return;
    }
    const long whole = CompleteAnswer(c.in);
    if (whole < 0) {
      ADD_FAILURE() << "not a whole 200 answer: " << c.in.substr(0, 120);
      Fail(c);
      return;
    }
    if (whole == 0) return;
    if (++c.answers == 1) ++withAnswersCount_;
    ++answeredCount_;
    c.in.erase(0, static_cast<std::size_t>(whole));
    if (busy_) {
      if (!Send(c, i)) Fail(c);
      return;
    }
    c.finished = steady_clock::now();
    c.state = Conn::Done;
    close(c.fd);
    c.fd = -1;
    --open_;
  }

  bool busy_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  int open_ = static_cast<int>(conns_.size());
  std::atomic<int> answeredCount_{0}, failedCount_{0}, withAnswersCount_{0};
  steady_clock::time_point started_;
  steady_clock::duration connectsTook_{};
};

// Enough descriptors for the clients here and, inherited, for the server.
bool RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = std::min(limit.rlim_max, wanted);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

class TimesyncServerStorm : public ::testing::TestWithParam<int> {};

TEST_P(TimesyncServerStorm, NewClientsBesideBusyOnesAreAllAnsweredPromptly) {
  const int threads = GetParam();
  ASSERT_TRUE(RaiseDescriptorLimit(3 * (Busy + Storm)))
      << "the descriptor limit is too low for " << Busy + Storm << " connections";
  // The caps are lifted above the clients' number, all from 127.0.0.1, so that
  // what is measured is how the server takes new connections, not a cap; and a
  // busy connection is never ended for its number of requests.
  ServerProcess server({"--threads", std::to_string(threads), "--max-connections", std::to_string(2 * (Busy + Storm)),
                        "--max-connections-per-address", std::to_string(2 * (Busy + Storm)),
                        "--max-requests-per-connection", "1073741824", "--idle-timeout", "30"});
  ASSERT_NE(server.port(), 0);

  std::atomic<bool> stopBusy{false};
  const auto testEnd = steady_clock::now() + GiveUp + GiveUp;
  Clients busy(server.port(), Busy, true);
  ASSERT_EQ(busy.failed(), 0) << "busy clients could not connect";
  std::thread busyLoop([&] { busy.Run(stopBusy, testEnd); });

  // Every busy client answered at least once, and the server kept busy a while.
  const auto waitFrom = steady_clock::now();
  while (busy.withAnswers() < Busy && busy.failed() == 0 && steady_clock::now() - waitFrom < GiveUp)
    std::this_thread::sleep_for(milliseconds{10});
  const int before = busy.answered();
  while (busy.answered() < before + 2 * Busy && steady_clock::now() - waitFrom < GiveUp)
    std::this_thread::sleep_for(milliseconds{10});
  const bool busyReady = busy.withAnswers() == Busy && busy.failed() == 0;

  int duringStorm = 0;
  if (busyReady) {
    const int atStorm = busy.answered();
    std::atomic<bool> never{false};
    Clients storm(server.port(), Storm, false);
    storm.Run(never, steady_clock::now() + GiveUp);
    duringStorm = busy.answered() - atStorm;

    std::printf("%d server thread(s), %d busy clients: %d new ones connected in %lld ms; answered %d of %d, "
                "median wait %lld ms, worst %lld ms (bound %lld ms), the last %lld ms after the first connect(); "
                "%d busy answers meanwhile\n",
                threads, Busy, Storm, static_cast<long long>(storm.connectsTook().count()), Storm - storm.unanswered(),
                Storm, static_cast<long long>(storm.median().count()), static_cast<long long>(storm.worst().count()),
                static_cast<long long>(StormBound.count()), static_cast<long long>(storm.lastAnswer().count()),
                duringStorm);
    EXPECT_EQ(storm.unanswered(), 0) << "of the " << Storm << " new clients (" << storm.failed()
                                     << " closed or refused)";
    EXPECT_LE(storm.worst(), StormBound) << "the slowest new client's wait for its answer";
  }
  stopBusy = true;
  busyLoop.join();
  ASSERT_TRUE(busyReady) << busy.withAnswers() << " of " << Busy << " busy clients answered, " << busy.failed()
                         << " failed";
  EXPECT_EQ(busy.failed(), 0) << "busy clients closed or refused during the storm";
  EXPECT_GT(duringStorm, 0) << "the busy clients were not answered while the storm came";
}

INSTANTIATE_TEST_SUITE_P(Threads, TimesyncServerStorm, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + (info.param == 1 ? "Thread" : "Threads");
                         });

}  // namespace
