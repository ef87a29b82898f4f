#include "requestlog.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {
// At most this much per write(): a pipe that polls writable takes it without
// blocking, so the writer thread never sleeps inside write().
constexpr std::size_t WriteChunk = 4096;
constexpr auto FlushInterval = std::chrono::milliseconds(20);
}  // namespace

RequestLog::RequestLog(int fd, std::size_t max_lines) : fd_(fd), max_lines_(max_lines) {}

RequestLog::~RequestLog() { Stop(); }

void RequestLog::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void RequestLog::Write(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (queued_lines_ < max_lines_ && !stopping_) {
      queued_.append(line);
      ++queued_lines_;
      return;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

void RequestLog::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      stop_by_ = std::chrono::steady_clock::now() + grace;
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RequestLog::WriteAll(std::string_view text, std::chrono::steady_clock::time_point give_up) {
  while (!text.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      bool late;
      {
        std::lock_guard lock(mutex_);
        late = stopping_ && std::chrono::steady_clock::now() >= stop_by_;
      }
      if (late || std::chrono::steady_clock::now() >= give_up) return false;
      continue;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    ssize_t n = ::write(fd_, text.data(), std::min(text.size(), WriteChunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RequestLog::Run() {
  std::string batch;
  for (;;) {
    std::size_t lines = 0;
    bool stopping;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, FlushInterval, [this] { return stopping_; });
      batch.clear();
      batch.swap(queued_);
      lines = queued_lines_;
      queued_lines_ = 0;
      stopping = stopping_;
    }
    std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped != reported_dropped_) {
      batch += "log: " + std::to_string(dropped - reported_dropped_) + " lines dropped (standard output too slow)\n";
      reported_dropped_ = dropped;
    }
    // A reader that takes nothing: what it has not taken by the time the queue
    // fills again is dropped, counted, not waited for.
    auto give_up = std::chrono::steady_clock::time_point::max();
    if (!batch.empty() && !WriteAll(batch, give_up)) {
      dropped_.fetch_add(lines, std::memory_order_relaxed);
      if (stopping) return;
    }
    if (stopping) {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) return;
    }
  }
}

void AppendEscaped(std::string& out, std::string_view raw, std::size_t max_bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string_view shown = raw.substr(0, max_bytes);
  for (unsigned char c : shown) {
    if (c > 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (raw.size() > shown.size()) out += "...[" + std::to_string(raw.size()) + " bytes]";
}
