// The request log: lines go to a file descriptor (standard output) from a thread
// of their own, so a reader that stops reading never holds up an answer. Lines
// wait in a bounded queue; while it is full new lines are dropped and counted.
//
// The queue is kept in slots, one per writing thread as far as there are slots,
// each with a lock of its own that only its thread and the log's writer take:
// serving threads never wait for one another to log. The writer collects the
// slots in turn, so a thread's lines keep their order, while lines of different
// threads within one collection (20 ms) may come in either order.
#pragma once

#include <array>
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
  static constexpr std::size_t Slots = 64;
  // One writing thread's queued lines. Room for lines is taken from the shared
  // budget (maxLines in all) a few lines at a time, so that the count of lines
  // queued in all slots never passes maxLines; the writer gives back both the
  // lines it collects and the room a slot has not used.
  struct alignas(64) Slot {
    std::mutex mutex;
    std::string lines;
    std::size_t count = 0;  // lines in `lines`
    std::size_t room = 0;   // lines it may still add without taking from the budget
  };

  void Run();
  // Moves every slot's lines to the end of `batch`; returns how many lines.
  std::size_t Collect(std::string& batch, std::array<std::string, Slots>& spare);
  bool TakeRoom(Slot& slot);
  // Writes whole lines while the reader takes them; returns how many it did not
  // write whole, those left when it stopped taking them past the stop's grace
  // (what was written still ends in a line end), 0 when all went.
  std::size_t WriteLines(std::string_view text);
  bool Late(std::chrono::milliseconds extra);

  int fd_;
  int ownFd_ = -1;  // a non-blocking description of the same pipe or terminal
  const std::size_t roomStep_;  // lines of room a slot takes from the budget at once
  std::array<Slot, Slots> slots_;
  std::atomic<std::size_t> budget_;  // lines that may still be queued, beyond the slots' room
  // Read by each Write under its slot's lock: once the writer has seen it set,
  // a line it has not collected can no longer be queued.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // the stop's moment, and the writer's wait
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point stopBy_{};
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t reportedDropped_ = 0;
  std::thread thread_;
};

// A request's own bytes made safe for one log line: bytes outside printable
// ASCII, the double quote and the backslash become \xHH; beyond `maxBytes`
// the text is cut and the cut is marked.
void AppendEscaped(std::string& out, std::string_view raw, std::size_t maxBytes);
