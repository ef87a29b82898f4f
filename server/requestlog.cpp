#include "requestlog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {
// At most this much per write(), and whole lines: a pipe that polls writable
// has a page free, so a write of up to PIPE_BUF is taken whole or not at all.
constexpr std::size_t WriteChunk = 4096;
constexpr auto FlushInterval = std::chrono::milliseconds(20);
}  // namespace

// A slot takes room for a few lines at a time, so few that the slots together
// never hold more than a quarter of a large queue as room.
RequestLog::RequestLog(int fd, std::size_t maxLines)
    : fd_(fd), roomStep_(std::clamp<std::size_t>(maxLines / (4 * Slots), 1, 64)), budget_(maxLines) {
  // A write to a terminal or pipe nobody reads would block even after poll()
  // said it could take some. A description of our own, opened non-blocking,
  // leaves the caller's flags alone. (A file never blocks; a socket is not
  // reopened this way.)
  struct stat info {};
  if (fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
    int flags = fcntl(fd, F_GETFL);
    ownFd_ = open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                  O_WRONLY | O_NONBLOCK | O_CLOEXEC | (flags >= 0 ? (flags & O_APPEND) : 0));
    if (ownFd_ >= 0) fd_ = ownFd_;
  }
}

RequestLog::~RequestLog() {
  Stop();
  if (ownFd_ >= 0) close(ownFd_);
}

void RequestLog::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

namespace {
// The slot of the calling thread: threads are numbered as they first log, so
// up to RequestLog's slot count of them each have a slot of their own.
std::size_t ThreadNumber() {
  static std::atomic<std::size_t> next{0};
  constinit thread_local std::size_t number = SIZE_MAX;
  if (number == SIZE_MAX) number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}
}  // namespace

bool RequestLog::TakeRoom(Slot& slot) {
  std::size_t left = budget_.load(std::memory_order_relaxed);
  std::size_t take;
  do {
    if (left == 0) return false;
    take = std::min(left, roomStep_);
  } while (!budget_.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
  slot.room = take;
  return true;
}

void RequestLog::Write(std::string_view line) {
  Slot& slot = slots_[ThreadNumber() % Slots];
  {
    std::lock_guard lock(slot.mutex);
    if (!stopping_.load(std::memory_order_acquire) && (slot.room > 0 || TakeRoom(slot))) {
      slot.lines.append(line);
      ++slot.count;
      --slot.room;
      return;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

// The room of the lines collected (and the room left unused) goes back to the
// budget only after the whole pass: given back slot by slot, it could let lines
// queued meanwhile in slots still ahead join this batch, which would then hold
// more than the queue's bound.
std::size_t RequestLog::Collect(std::string& batch, std::array<std::string, Slots>& spare) {
  std::size_t lines = 0;
  std::size_t freed = 0;
  for (std::size_t i = 0; i < Slots; ++i) {
    Slot& slot = slots_[i];
    std::size_t count;
    {
      std::lock_guard lock(slot.mutex);
      if (slot.count == 0 && slot.room == 0) continue;
      slot.lines.swap(spare[i]);  // the slot keeps the spare's capacity for its next lines
      count = slot.count;
      freed += slot.count + slot.room;
      slot.count = 0;
      slot.room = 0;
    }
    lines += count;
    batch += spare[i];
    spare[i].clear();
  }
  budget_.fetch_add(freed, std::memory_order_relaxed);
  return lines;
}

void RequestLog::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_.load(std::memory_order_relaxed)) {
      stopBy_ = std::chrono::steady_clock::now() + grace;
      stopping_.store(true, std::memory_order_release);
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RequestLog::Late(std::chrono::milliseconds extra) {
  std::lock_guard lock(mutex_);
  return stopping_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() >= stopBy_ + extra;
}

std::size_t RequestLog::WriteLines(std::string_view text) {
  // The lines not written whole: a cut one, and those after it.
  auto left = [&text] { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); };
  bool partLine = false;  // a write took part of a line (a terminal may): its rest comes first
  while (!text.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return left();
    if (ready <= 0) {
      // A cut line is finished even past the grace, within a bound of its own.
      if (Late(partLine ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(0))) return left();
      continue;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return left();
    std::size_t size = std::min(text.size(), WriteChunk);
    if (!partLine && size < text.size()) {
      std::size_t end = text.substr(0, size).rfind('\n');
      if (end != std::string_view::npos) size = end + 1;
    }
    ssize_t n = ::write(fd_, text.data(), size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return left();
    partLine = text[static_cast<std::size_t>(n) - 1] != '\n';
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void RequestLog::Run() {
  std::string batch;
  std::array<std::string, Slots> spare;
  for (;;) {
    bool stopping;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, FlushInterval, [this] { return stopping_.load(std::memory_order_relaxed); });
      stopping = stopping_.load(std::memory_order_acquire);
    }
    // Collected after the stop was seen: every line queued before it is in
    // this batch, and every Write from now on drops its line.
    batch.clear();
    const std::size_t lines = Collect(batch, spare);
    // A reader that takes nothing: what it has not taken by the stop's grace
    // is dropped and counted, not waited for. While serving, the writer waits
    // (the queue's limit drops what comes meanwhile).
    // (Only the lines it did not take: those before them were written.)
    if (!batch.empty()) dropped_.fetch_add(std::min(lines, WriteLines(batch)), std::memory_order_relaxed);
    std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    const bool last = stopping;
    if (dropped != reportedDropped_) {
      std::string line = "log: " + std::to_string(dropped - reportedDropped_) +
                         " lines dropped (standard output too slow)\n";
      pollfd err{STDERR_FILENO, POLLOUT, 0};
      const bool written = WriteLines(line) == 0;
      if (!written && last && poll(&err, 1, 0) > 0) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        (void)n;
      }
      // A count the reader did not take (as the stop's grace ran out) is told
      // with the last one, not lost.
      if (written || last) reportedDropped_ = dropped;
    }
    if (last) return;
  }
}

void AppendEscaped(std::string& out, std::string_view raw, std::size_t maxBytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string_view shown = raw.substr(0, maxBytes);
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  std::size_t at = 0;
  while (at < shown.size()) {
    // A run of bytes shown as they are goes in at once.
    std::size_t run = at;
    while (run < shown.size() && plain(static_cast<unsigned char>(shown[run]))) ++run;
    out.append(shown.substr(at, run - at));
    if (run == shown.size()) break;
    const auto c = static_cast<unsigned char>(shown[run]);
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
    at = run + 1;
  }
  if (raw.size() > shown.size()) out += "...[" + std::to_string(raw.size()) + " bytes]";
}
