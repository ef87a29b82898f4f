// The clock state shared by the window (tick, confirm) and the fetch worker.
// ServerTime is touched only under ClockStateLock, and only through the three
// helpers below, so that no caller holds the lock for longer than one access.
#pragma once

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

TDateTime ReadServerTime();
void StoreServerTime(TDateTime value);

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
