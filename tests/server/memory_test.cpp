// timesync-server gives back the memory of connections that have closed: the
// real program, thousands of idle keep-alive connections, its resident memory
// while they are open and after they have gone. (Built without the sanitizers,
// whose allocators keep freed memory by design.)
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

// The process's resident memory (VmRSS), in KiB; 0 when it cannot be read.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(TimesyncServerMemory, ClosedConnectionsMemoryIsGivenBack) {
  constexpr int Connections = 5000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < Connections + 100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, Connections + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(Connections + 100)) << "too few descriptors for the test";
  // Two threads, as a small deployment has; the client's connections all from one address.
  ServerProcess server({"--threads", "2", "--idle-timeout", "600", "--max-connections-per-address", "100000",
                        "--max-connections", "100000"});
  ASSERT_NE(server.port(), 0);
  bool closed = false;
  ASSERT_EQ(StatusLines(SendAndRead(server.port(), "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    seconds{10}, closed)),
            std::vector<std::string>{"HTTP/1.1 200"});
  const long start = ResidentKib(server.pid());
  ASSERT_GT(start, 0);

  std::vector<int> open;
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < Connections; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    open.push_back(fd);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string reply = ReadUntilClosed(fd, seconds{10}, closed, true);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "connection " << i << ": " << reply.substr(0, 40);
  }
  const long held = ResidentKib(server.pid()) - start;
  // A connection costs over a KiB while it is open.
  EXPECT_GT(held, Connections / 2) << "KiB above the start with " << Connections << " open";

  for (int fd : open) close(fd);
  // Given back within a few seconds (it looks each second): at most a third
  // of what they held stays (the records Asio keeps for the next sockets, and
  // pages that other allocations still hold). Kept whole, all of it stayed.
  long after = 0;
  const auto deadline = steady_clock::now() + seconds{20};
  do {
    std::this_thread::sleep_for(milliseconds{200});
    after = ResidentKib(server.pid()) - start;
  } while (after * 3 > held && steady_clock::now() < deadline);
  EXPECT_LE(after * 3, held) << "KiB above the start: " << held << " with " << Connections << " open, " << after
                             << " after they closed";
  // And the server serves on.
  EXPECT_EQ(StatusLines(SendAndRead(server.port(), "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    seconds{10}, closed)),
            std::vector<std::string>{"HTTP/1.1 200"});
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
