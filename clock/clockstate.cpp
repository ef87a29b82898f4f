// The clock state shared by the window and the fetch worker.
#include "clock/clockstate.h"

std::mutex ClockStateLock;
TDateTime ServerTime = NotFetchedTime;
std::chrono::steady_clock::time_point ServerTimeAt;
std::string TimeDisplayFormat;
ServiceTimeTrust ServiceTrust;

TDateTime ReadServerTime() {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  return ServerTime;
}

// Both values change under one hold of the lock, so ReplaceServiceClock never pairs a new
// ServerTime with an old ServerTimeAt.
void StoreServerTime(TDateTime value, std::chrono::steady_clock::time_point at) {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  ServerTime = value;
  ServerTimeAt = at;
}

// The result is a copy taken under the lock, so the caller reads kind, difference and judged
// without holding it.
ServiceTimeTrust ReadServiceTimeTrust() {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  return ServiceTrust;
}

void StoreServiceTimeTrust(ServiceTimeTrust value) {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  ServiceTrust = value;
}
