// Two instances of the program started together, one user, one private folder:
// their downloads through libcurl are held open at the same time by a peer on
// loopback that answers neither until both have asked. Both get the time,
// neither shows a failure, and each answer file stands in a folder of its
// run's own meanwhile (Linux).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock/clockstate.h"
#include "loopback.h"
#include "tests/support/boxes.h"
#include "tests/support/foldertree.h"
#include "timeservice/downloader_curl.h"
#include "timeservice/mythread.h"
#include "timeservice/workfolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void ReadRequestHead(int c) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
}

void SendAll(int c, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

class OverlappingRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime) savedRuntime_ = runtime;
    root_ = fs::temp_directory_path() / ("timesync-overlap-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    StoreServerTime(NotFetchedTime);
    ServerOffset = 0;
    ServerNotice.clear();
  }
  void TearDown() override {
    if (savedRuntime_) {
      ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreServerTime(NotFetchedTime);
  }
  fs::path root_;
  std::optional<std::string> savedRuntime_;
};

TEST_F(OverlappingRuns, TwoInstancesAgainstOneSlowAnswerBothGetTheTime) {
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder);
  const std::string body = "2012-05-08 12:12:25\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The first request is held unanswered; the second finds it waiting, looks
  // at the private folder while both downloads are open, and answers both.
  std::mutex mutex;
  std::vector<int> asked;
  std::vector<std::string> whileBothWaited;
  LoopbackAcceptor peer([&](int c, const std::atomic<bool>&) {
    ReadRequestHead(c);
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(c);
    if (asked.size() < 2) return true;
    whileBothWaited = Tree(*folder);
    for (int waiting : asked) {
      SendAll(waiting, response);
      ::shutdown(waiting, SHUT_WR);
    }
    return false;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/do.asp";

  struct Run {
    CurlDownloader downloader;
    RecordingBoxes boxes;
  };
  std::vector<Run> runs(2);
  {
    std::vector<std::jthread> workers;
    for (Run& r : runs) {
      workers.emplace_back([&folder, &url, &r] {
        TMyThread(FetchCollaborators{r.downloader, r.boxes, *folder, url}).Execute();
      });
    }
  }

  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asked.size(), 2u) << "both runs asked before either was answered";
  }
  for (const Run& r : runs) EXPECT_EQ(r.boxes.shown, std::vector<ShownBox>{}) << "no failure shown, by either";
  EXPECT_NE(ReadServerTime(), NotFetchedTime);
  ASSERT_EQ(whileBothWaited.size(), 4u) << "a folder of each run's own, each with its answer file: "
                                        << ::testing::PrintToString(whileBothWaited);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(whileBothWaited[i].back(), '/');
    EXPECT_EQ(whileBothWaited[i + 1], whileBothWaited[i] + TempFileName);
  }
  EXPECT_EQ(Tree(*folder), std::vector<std::string>{}) << "each run removed its file and its folder";
}

}  // namespace
