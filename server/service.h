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

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "answer.h"
#include "clocksync.h"
#include "roughtimecounters.h"
#include "serveroptions.h"

enum class Method { Get, Head, OtherKnown, Unknown };

struct RequestLine {
  Method method = Method::Get;
  std::string_view target;  // as sent, query included
  bool keepAlive = true;   // false: the answer says "Connection: close"
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Counters read by /metrics; bumped from every serving thread.
struct ServiceCounters {
  static constexpr std::array<std::string_view, 5> Paths = {"/do.asp", "/soft/002.htm", "/health", "/metrics", "other"};
  static constexpr std::array<int, 5> Statuses = {200, 400, 404, 405, 503};
  // What a request that could not be read (or was not a request) was told.
  static constexpr std::array<int, 7> RefusedStatuses = {400, 408, 413, 414, 417, 431, 505};
  std::array<std::array<std::atomic<std::uint64_t>, Statuses.size()>, Paths.size()> requests{};
  std::array<std::atomic<std::uint64_t>, RefusedStatuses.size()> refused{};
  std::atomic<std::int64_t> openConnections{0};
  std::atomic<std::uint64_t> refusedOverTotal{0};     // --max-connections
  std::atomic<std::uint64_t> refusedPerAddress{0};    // --max-connections-per-address
  std::atomic<std::uint64_t> refusedTls{0};           // --max-tls-connections
  std::atomic<std::uint64_t> timedOut{0};              // closed by a deadline
  RoughtimeCounters roughtime;                          // shown only with Roughtime on

  void Count(std::size_t path, int status);
  void CountRefused(int status);
};

// One per serving thread: what is rendered at most once a second.
struct ServiceThreadCache {
  std::int64_t dateSecond = INT64_MIN;
  char date[32] = {};  // IMF-fixdate
  std::int64_t lineSecond = INT64_MIN;
  char line[80] = {};  // "yyyy-mm-dd hh:nn:ss", local time
  std::int64_t syncSecond = INT64_MIN;
  ClockSync sync;
};

class Service {
 public:
  Service(const ServerOptions& options, AnswerTail tail, ClockSyncReader clockSync = ReadKernelClockSync);

  // The answer to `request` (without a body for HEAD, its length still
  // announced) put in `out`; returns the status. `now` is the moment it is answered.
  int Respond(const RequestLine& request, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
              Response& out);
  // The answer to a request that could not be read (one of RefusedStatuses),
  // counted as a refusal; always with "Connection: close".
  // The answer to "OPTIONS *": what every resource here allows.
  int AnswerOptions(bool keepAlive, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
                    Response& out);
  void Refuse(int status, std::chrono::system_clock::time_point now, ServiceThreadCache& cache, Response& out);

  ServiceCounters& counters() { return counters_; }
  // Where /metrics reads the number of request log lines dropped.
  void CountLogDropsWith(std::function<std::uint64_t()> dropped);

 private:
  const ClockSync& Sync(std::chrono::system_clock::time_point now, ServiceThreadCache& cache);
  void Start(Response& out, int status, std::string_view date, std::string_view contentType, bool keepAlive);
  std::string MetricsText(const ClockSync& sync);

  const ServerOptions options_;
  const AnswerTail tail_;
  const ClockSyncReader clockSync_;
  const std::string_view answerType_;
  ServiceCounters counters_;
  std::function<std::uint64_t()> logDropped_;
};
