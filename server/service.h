// What timesync-server answers: the routes, the answer bytes and the counters.
// Free of sockets, so that every answer can be checked on its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "answer.h"
#include "clocksync.h"
#include "serveroptions.h"

enum class Method { Get, Head, OtherKnown, Unknown };

struct RequestLine {
  Method method = Method::Get;
  std::string_view target;  // as sent, query included
  bool keep_alive = true;   // false: the answer says "Connection: close"
};

// Counters read by /metrics; bumped from every serving thread.
struct ServiceCounters {
  static constexpr std::array<std::string_view, 5> Paths = {"/do.asp", "/soft/002.htm", "/health", "/metrics", "other"};
  static constexpr std::array<int, 10> Statuses = {200, 400, 404, 405, 408, 413, 414, 431, 500, 503};
  std::array<std::array<std::atomic<std::uint64_t>, Statuses.size()>, Paths.size()> requests{};
  std::atomic<std::int64_t> open_connections{0};
  std::atomic<std::uint64_t> refused_over_total{0};     // --max-connections
  std::atomic<std::uint64_t> refused_per_address{0};    // --max-connections-per-address
  std::atomic<std::uint64_t> timed_out{0};              // closed by a deadline

  void Count(std::size_t path, int status);
};

// One per serving thread: what is rendered at most once a second.
struct ServiceThreadCache {
  std::int64_t date_second = INT64_MIN;
  char date[32] = {};  // IMF-fixdate
  std::int64_t line_second = INT64_MIN;
  char line[80] = {};  // "yyyy-mm-dd hh:nn:ss", local time
  std::int64_t sync_second = INT64_MIN;
  ClockSync sync;
};

class Service {
 public:
  Service(const ServerOptions& options, AnswerTail tail, ClockSyncReader clock_sync = ReadKernelClockSync);

  // The whole answer (status line, header, body unless HEAD) to `request`,
  // appended to `out`; returns the status. `now` is the moment it is answered.
  int Respond(const RequestLine& request, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
              std::string& out);
  // The answer to a request that could not be read (400, 408, 413, 414, 431);
  // always with "Connection: close".
  void RespondError(int status, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
                    std::string& out);

  ServiceCounters& counters() { return counters_; }
  // Where /metrics reads the number of request log lines dropped.
  void CountLogDropsWith(std::function<std::uint64_t()> dropped);

 private:
  const ClockSync& Sync(std::chrono::system_clock::time_point now, ServiceThreadCache& cache);
  void Head(std::string& out, int status, std::string_view date, std::string_view content_type, std::size_t length,
            bool keep_alive, std::string_view extra);
  std::string MetricsText(const ClockSync& sync);

  const ServerOptions options_;
  const AnswerTail tail_;
  const ClockSyncReader clock_sync_;
  const std::string_view answer_type_;
  ServiceCounters counters_;
  std::function<std::uint64_t()> log_dropped_;
};

std::string_view ReasonPhrase(int status);
