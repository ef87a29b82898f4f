// The clock state shared by the window and the fetch worker.
#include "clock/clockstate.h"

std::mutex ClockStateLock;
TDateTime ServerTime = NotFetchedTime;
std::string TimeDisplayFormat;
ServiceTimeTrust ServiceTrust;

TDateTime ReadServerTime() {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  return ServerTime;
}

void StoreServerTime(TDateTime value) {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  ServerTime = value;
}

ServiceTimeTrust ReadServiceTimeTrust() {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  return ServiceTrust;
}

void StoreServiceTimeTrust(ServiceTimeTrust value) {
  std::lock_guard<std::mutex> hold(ClockStateLock);
  ServiceTrust = value;
}
