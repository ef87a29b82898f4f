/*
 * Runs a job on its own thread, keeps whatever it raised for Join to return, and then runs
 * finished on that thread, whether the job returned or raised.
 */
#include "ui/backgroundjob.h"

#include <utility>

// failure_ is declared before thread_, so it is already built when the thread starts and can write
// to it.
BackgroundJob::BackgroundJob(std::function<void()> job, std::function<void()> finished)
    : thread_([this, job = std::move(job), finished = std::move(finished)] {
        try {
          job();
        } catch (...) {
          failure_ = std::current_exception();
        }
        finished();
      }) {}

BackgroundJob::~BackgroundJob() {
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr BackgroundJob::Join() {
  if (thread_.joinable()) thread_.join();
  return failure_;
}
