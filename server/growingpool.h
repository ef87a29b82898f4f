// The server's task queue: one thread per open connection, started on demand.
//
// httplib serves a connection on one thread for the connection's whole life
// (keep-alive included), so a fixed pool of a few threads is blocked by as many
// idle clients. This queue starts a new thread whenever no parked thread is
// free, up to a cap; a finished thread parks for the next connection, and a
// thread parked for long (beyond a small reserve) ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>

class GrowingThreadPool : public httplib::TaskQueue {
 public:
  GrowingThreadPool(std::size_t max_threads, std::size_t reserve, std::chrono::seconds idle_lifetime)
      : max_threads_(max_threads), reserve_(reserve), idle_lifetime_(idle_lifetime) {}
  ~GrowingThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > parked_ && live_ < max_threads_) {
      ++live_;
      std::thread([this] { Work(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

  // Waits for every thread, and so for every connection still being served.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++parked_;
      bool woken = wake_.wait_for(lock, idle_lifetime_, [this] { return stopping_ || !jobs_.empty(); });
      --parked_;
      if (jobs_.empty()) {
        if (stopping_ || (!woken && live_ > reserve_)) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --live_;
    ended_.notify_all();
  }

  const std::size_t max_threads_;
  const std::size_t reserve_;
  const std::chrono::seconds idle_lifetime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::size_t live_ = 0;
  std::size_t parked_ = 0;
  bool stopping_ = false;
};
