// The job on a thread of its own (ui/backgroundjob.h): it runs away from the
// caller's thread, the end is told once it is over, and what it raised comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ui/backgroundjob.h"

namespace {

TEST(BackgroundJob, RunsAwayFromTheCallerAndTellsItsEnd) {
  struct Case {
    const char* what;
    bool raises;
  };
  const Case cases[] = {{"returns", false}, {"raises", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false, finished = false, jobDoneBeforeFinish = false;
    std::atomic<bool> jobDone{false};
    std::thread::id jobThread;
    BackgroundJob job(
        [&] {
          jobThread = std::this_thread::get_id();
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return release; });
          jobDone = true;
          if (c.raises) throw std::runtime_error("the clock refused");
        },
        [&] {
          const std::lock_guard lock(mutex);
          jobDoneBeforeFinish = jobDone.load();
          finished = true;
          changed.notify_all();
        });
    {
      // The caller goes on while the job waits: its loop would run here.
      std::unique_lock lock(mutex);
      EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; }));
      release = true;
      changed.notify_all();
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }));
    }
    const std::exception_ptr failure = job.Join();
    EXPECT_TRUE(jobDoneBeforeFinish);
    EXPECT_NE(jobThread, std::this_thread::get_id());
    ASSERT_EQ(failure != nullptr, c.raises);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the clock refused");
      }
    }
    EXPECT_EQ(job.Join(), failure) << "a second Join gives the same";
  }
}

TEST(BackgroundJob, ItsEndWaitsForTheThread) {
  std::atomic<bool> ran{false};
  {
    BackgroundJob job([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); ran = true; }, [] {});
  }
  EXPECT_TRUE(ran);
}

}  // namespace
