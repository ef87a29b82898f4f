// What /metrics counts of the HTTP side; bumped from every serving thread, read
// by the service when it renders /metrics.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "roughtimecounters.h"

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

  void Count(std::size_t path, int status) {
    for (std::size_t k = 0; k < Statuses.size(); ++k)
      if (Statuses[k] == status) {
        requests[path][k].fetch_add(1, std::memory_order_relaxed);
        return;
      }
  }
  void CountRefused(int status) {
    for (std::size_t k = 0; k < RefusedStatuses.size(); ++k)
      if (RefusedStatuses[k] == status) {
        refused[k].fetch_add(1, std::memory_order_relaxed);
        return;
      }
  }
};
