// The request log written by many serving threads at once: whole lines, each
// thread's in its order, everything queued before the stop written, and one
// bound on the queue whatever the number of threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "requestlog.h"

namespace {

using namespace std::chrono;

// Reads the pipe's read end until every writer has closed it.
class PipeReader {
 public:
  PipeReader() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    thread_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~PipeReader() {
    CloseWriteEnd();
    if (thread_.joinable()) thread_.join();
    close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  // What came, once the log (which writes through a description of its own) is gone.
  const std::string& Finish() {
    CloseWriteEnd();
    thread_.join();
    return text_;
  }

 private:
  void CloseWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::string text_;
};

// Line n of thread t: its numbers, then a run of letters whose length varies,
// so that a line cut or joined with another cannot read as one.
std::string LineOf(int t, int n) {
  return "t" + std::to_string(t) + " n" + std::to_string(n) + " " +
         std::string(static_cast<std::size_t>(n % 97), static_cast<char>('a' + t % 26)) + "\n";
}

TEST(RequestLogThreads, WholeLinesInEachThreadsOrderAndAllOfThemByTheStop) {
  struct Case {
    int threads;
    int linesEach;
  } cases[] = {{1, 20000}, {8, 4000}, {70, 200}};  // 70: more threads than slots, some share one
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    PipeReader reader;
    std::uint64_t dropped = 0;
    {
      RequestLog log(reader.writeEnd(), 1u << 20);
      log.Start();
      std::vector<std::thread> writers;
      for (int t = 0; t < c.threads; ++t)
        writers.emplace_back([&log, t, &c] {
          for (int n = 0; n < c.linesEach; ++n) log.Write(LineOf(t, n));
        });
      for (auto& w : writers) w.join();
      // Stopped at once: what is still queued is written before the stop returns.
      log.Stop(seconds{30});
      EXPECT_EQ(log.dropped(), 0u);
      // A line after the stop is dropped, and counted.
      log.Write("late\n");
      dropped = log.dropped();
    }
    EXPECT_EQ(dropped, 1u);
    const std::string& text = reader.Finish();
    std::map<int, int> next;  // thread -> its next line
    std::size_t lines = 0, bad = 0;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start + 1);
      int t = -1, n = -1;
      if (std::sscanf(line.c_str(), "t%d n%d ", &t, &n) != 2 || t < 0 || t >= c.threads || line != LineOf(t, n) ||
          n != next[t]) {
        if (++bad < 5) ADD_FAILURE() << "line " << lines << ": " << line;
        continue;
      }
      ++next[t];
      ++lines;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(lines, static_cast<std::size_t>(c.threads) * static_cast<std::size_t>(c.linesEach));
    EXPECT_EQ(text.back(), '\n');
  }
}

// A reader that takes nothing: the queue holds its one bound of lines however
// many threads write, and the rest is dropped and counted.
TEST(RequestLogThreads, StalledReaderBoundsTheQueueForAllThreads) {
  struct Case {
    int threads;
  } cases[] = {{1}, {4}, {16}};
  constexpr std::size_t MaxLines = 100;
  constexpr int LinesEach = 2000;
  const std::string line(999, 'q');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const long pipeBytes = fcntl(p[1], F_GETPIPE_SZ);
    ASSERT_GT(pipeBytes, 0);
    const std::size_t total = static_cast<std::size_t>(c.threads) * LinesEach;
    {
      RequestLog log(p[1], MaxLines);
      log.Start();
      std::vector<std::thread> writers;
      for (int t = 0; t < c.threads; ++t)
        writers.emplace_back([&log, &line] {
          for (int n = 0; n < LinesEach; ++n) log.Write(line + "\n");
        });
      for (auto& w : writers) w.join();
      // Taken: what the pipe holds, the writer's batch that it cannot finish
      // (at most the queue's bound) and the queue itself.
      const std::size_t taken = static_cast<std::size_t>(pipeBytes) / (line.size() + 1) + 2 * MaxLines;
      EXPECT_GE(log.dropped(), total - taken);
      auto stopping = steady_clock::now();
      log.Stop(milliseconds{300});
      EXPECT_LT(steady_clock::now() - stopping, seconds{10});
    }
    // What did get written is whole lines, and last perhaps the count of
    // those dropped, when the pipe had room for it.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_FALSE(got.empty());
    std::size_t start = 0;
    while (start < got.size() && got.compare(start, line.size() + 1, line + "\n") == 0) start += line.size() + 1;
    const std::string rest = got.substr(start);
    EXPECT_TRUE(rest.empty() || (rest.rfind("log: ", 0) == 0 && rest.find('\n') == rest.size() - 1)) << rest;
    close(p[0]);
    close(p[1]);
  }
}

// A reader that stops taking lines while the writer is part way through a
// batch: at the stop every line is either written whole or dropped and
// counted, never both, and the counts told (on standard error once the pipe
// takes nothing) add up to those dropped.
TEST(RequestLogThreads, EveryLineWrittenOrCountedOnceWhenTheReaderStalls) {
  constexpr int Lines = 3000;
  const std::string line(199, 'r');
  int p[2], err[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  fcntl(err[0], F_SETPIPE_SZ, 1 << 20);
  const int savedErr = dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  dup2(err[1], STDERR_FILENO);
  std::uint64_t dropped = 0;
  {
    RequestLog log(p[1], 100000);
    log.Start();
    for (int n = 0; n < Lines; ++n) log.Write(line + "\n");
    // The writer has filled the pipe and waits inside a batch.
    const auto bound = steady_clock::now() + seconds{10};
    while (steady_clock::now() < bound) {
      int queued = 0;
      ioctl(p[0], FIONREAD, &queued);
      // (It writes at most 4 KiB at once, whole, as a pipe takes them.)
      if (queued > fcntl(p[1], F_GETPIPE_SZ) - 4096) break;
      std::this_thread::sleep_for(milliseconds{5});
    }
    log.Stop(milliseconds{200});
    dropped = log.dropped();
  }
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  auto drain = [](int fd) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  const std::string out = drain(p[0]);
  const std::string errText = drain(err[0]);
  std::size_t written = 0, start = 0;
  while (out.compare(start, line.size() + 1, line + "\n") == 0) {
    ++written;
    start += line.size() + 1;
  }
  ASSERT_GT(written, 0u);
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(Lines)) << written << " written, " << dropped << " dropped";
  std::uint64_t told = 0;
  const std::string said = out.substr(start) + errText;
  for (std::size_t at = said.find("log: "); at != std::string::npos; at = said.find("log: ", at + 1))
    told += std::stoull(said.substr(at + 5));
  EXPECT_EQ(told, dropped) << said;
  for (int fd : {p[0], p[1], err[0], err[1]}) close(fd);
}

}  // namespace
