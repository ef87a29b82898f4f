// The request log: lines go to a file descriptor (standard output) from a thread
// of their own, so a reader that stops reading never holds up an answer. Lines
// wait in a bounded queue; while it is full new lines are dropped and counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class RequestLog {
 public:
  RequestLog(int fd, std::size_t maxLines);
  ~RequestLog();  // Stop()
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void Start();
  // Queues one line (with its line end); never blocks on the reader.
  void Write(std::string_view line);
  // Writes what is queued, giving a stalled reader at most `grace`, and ends
  // the thread; the count of dropped lines is the last line (on standard error
  // when the reader takes nothing more).
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run();
  // Writes whole lines while the reader takes them; false when it stopped
  // taking them past the stop's grace (what was written still ends in a line end).
  bool WriteLines(std::string_view text);
  bool Late(std::chrono::milliseconds extra);

  int fd_;
  int ownFd_ = -1;  // a non-blocking description of the same pipe or terminal
  const std::size_t maxLines_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string queued_;
  std::size_t queuedLines_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stopBy_{};
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t reportedDropped_ = 0;
  std::thread thread_;
};

// A request's own bytes made safe for one log line: bytes outside printable
// ASCII, the double quote and the backslash become \xHH; beyond `maxBytes`
// the text is cut and the cut is marked.
void AppendEscaped(std::string& out, std::string_view raw, std::size_t maxBytes);
