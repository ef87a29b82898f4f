// A job on a thread of its own while the window's thread waits in its own
// message loop (WaitModally on each toolkit): the portable half. The toolkit
// hands in how the end is told to its loop (a queued call, an event) and keeps
// how the window looks meanwhile.
#pragma once

#include <exception>
#include <functional>
#include <thread>

class BackgroundJob {
 public:
  // Starts job on a new thread; once it has ended, returned or raised,
  // finished runs on that thread (it tells the waiting loop to stop).
  BackgroundJob(std::function<void()> job, std::function<void()> finished);
  // Waits for the thread if Join was not called.
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Waits for the thread to end; what the job raised, if anything, for the
  // caller to raise again once its loop is over.
  std::exception_ptr Join();

 private:
  std::exception_ptr failure_;
  std::thread thread_;
};
