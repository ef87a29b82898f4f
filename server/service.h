// What timesync-server answers: the routes, the answer bytes and the counters.
// Free of sockets, so that every answer can be checked on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clocksync.h"
#include "responder.h"
#include "servercounters.h"
#include "serveroptions.h"
#include "timeanswer.h"

// One per serving thread: what is rendered at most once a second.
struct ServiceThreadCache {
  std::int64_t dateSecond = INT64_MIN;
  char date[32] = {};  // IMF-fixdate
  std::int64_t lineSecond = INT64_MIN;
  char line[80] = {};  // "yyyy-mm-dd hh:nn:ss", local time
  std::int64_t syncSecond = INT64_MIN;
  ClockSync sync;
};

class Service final : public Responder {
 public:
  Service(const ServerOptions& options, AnswerTail tail, ClockSyncReader clockSync = ReadKernelClockSync);

  // The answer to `request` (without a body for HEAD, its length still
  // announced) put in `out`; returns the status. `now` is the moment it is answered.
  int Respond(const RequestLine& request, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
              Response& out);
  // The answer to "OPTIONS *": what every resource here allows.
  int AnswerOptions(bool keepAlive, std::chrono::system_clock::time_point now, ServiceThreadCache& cache,
                    Response& out);
  // The answer to a request that could not be read (one of RefusedStatuses),
  // counted as a refusal; always with "Connection: close".
  void Refuse(int status, std::chrono::system_clock::time_point now, ServiceThreadCache& cache, Response& out);

  // A serving thread's answerer: Respond, AnswerOptions and Refuse with a cache of its own.
  std::unique_ptr<ThreadResponder> ForThread() override;
  ServiceCounters& counters() override { return counters_; }
  // Where /metrics reads the number of request log lines dropped.
  void CountLogDropsWith(std::function<std::uint64_t()> dropped);

 private:
  const ClockSync& Sync(std::chrono::system_clock::time_point now, ServiceThreadCache& cache);
  std::string MetricsText(const ClockSync& sync);

  const ServerOptions options_;
  const AnswerTail tail_;
  const ClockSyncReader clockSync_;
  const std::string_view answerType_;
  ServiceCounters counters_;
  std::function<std::uint64_t()> logDropped_;
};
