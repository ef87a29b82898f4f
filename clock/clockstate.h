// The clock state shared by the window (tick, confirm) and the fetch worker.
// ServerTime is touched only under ClockStateLock, and only through the
// helpers below, so that no caller holds the lock for longer than one access.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "clock/datetime.h"

extern std::mutex ClockStateLock;
extern TDateTime ServerTime;  // guarded by ClockStateLock

// The pattern of both clock labels, set by the window's create handler; read
// on the main thread only.
extern std::string TimeDisplayFormat;

// The steady clock's reading at which ServerTime is the service's time: set
// with it by StoreServerTime, moved on with it by the tick (ReplaceServiceClock);
// the adjustment of line 2 leaves it. Guarded by ClockStateLock.
extern std::chrono::steady_clock::time_point ServerTimeAt;

TDateTime ReadServerTime();
// at: the moment value is the service's time (the call's, unless given).
void StoreServerTime(TDateTime value,
                     std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

// ServerTime with the moment it stands for.
struct ServiceClock {
  TDateTime serverTime = NotFetchedTime;
  std::chrono::steady_clock::time_point at{};
};

// Whether the service time may be set automatically, as the fetch worker found
// it against the signed time of the configured Roughtime servers.
struct ServiceTimeTrust {
  enum class Kind {
    NotConfigured,  // no server configured: the service time is used as it is
    Pending,        // servers configured, the worker has not judged yet
    Trusted,        // every server's signed time agrees with the service time
    Contradicted,   // a signed time differs from it by `difference` seconds
    NoAnswer,       // a server gave no valid answer in time (or the list is malformed)
    FailedChecks,   // a server's answer failed its checks
  };
  Kind kind = Kind::NotConfigured;
  std::int64_t difference = 0;  // Contradicted: seconds the service time is ahead (+) or behind (-)
  // What was judged: the service time as stored, and the steady clock then.
  // The service time moves by the tick after that; a confirm checks that it
  // has moved as far as the steady clock has, and no further.
  struct Judged {
    TDateTime service = 0;
    std::chrono::steady_clock::time_point at{};
    friend bool operator==(const Judged&, const Judged&) = default;
  };
  std::optional<Judged> judged{};
  friend bool operator==(const ServiceTimeTrust&, const ServiceTimeTrust&) = default;
};
extern ServiceTimeTrust ServiceTrust;  // guarded by ClockStateLock

ServiceTimeTrust ReadServiceTimeTrust();
void StoreServiceTimeTrust(ServiceTimeTrust value);

// Under the lock: calls next(ServerTime); if it returns a value, ServerTime is
// replaced by it and that value is returned; otherwise ServerTime stays and
// nothing is returned.
template <class Next>
std::optional<TDateTime> ReplaceServerTime(Next next) {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  std::optional<TDateTime> replacement = next(ServerTime);
  if (replacement) ServerTime = *replacement;
  return replacement;
}

// Under the lock: calls next with ServerTime and ServerTimeAt; if it returns a
// value, both are replaced by it and it is returned; otherwise both stay.
template <class Next>
std::optional<ServiceClock> ReplaceServiceClock(Next next) {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  std::optional<ServiceClock> replacement = next(ServiceClock{ServerTime, ServerTimeAt});
  if (replacement) {
    ServerTime = replacement->serverTime;
    ServerTimeAt = replacement->at;
  }
  return replacement;
}
