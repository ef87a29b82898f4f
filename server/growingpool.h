// The server's task queue: one thread per open connection, started on demand.
//
// httplib serves a connection on one thread for the connection's whole life
// (keep-alive included), so a fixed pool of a few threads is blocked by as many
// idle clients. This queue starts a new thread whenever no parked thread is
// free, up to a cap, and parks finished threads for the next connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

class GrowingThreadPool : public httplib::TaskQueue {
 public:
  explicit GrowingThreadPool(std::size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > parked_ && threads_.size() < max_threads_)
      threads_.emplace_back([this] { Work(); });
    else
      wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++parked_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --parked_;
        if (jobs_.empty()) return;  // stopping, nothing left to serve
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t parked_ = 0;
  bool stopping_ = false;
};
