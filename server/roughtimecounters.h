// What timesync-server's Roughtime side counts for /metrics; bumped from its
// own threads, read by the HTTP side.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

struct RoughtimeCounters {
  enum Transport : std::size_t { Udp, Tcp };
  static constexpr std::array<std::string_view, 2> Transports = {"udp", "tcp"};

  // Why a request got no answer. Nothing is ever sent back for these.
  enum Reason : std::size_t {
    TooSmall,         // under 1024 bytes: an answer could be larger than the request
    Oversized,        // over the largest request read
    Malformed,        // not a Roughtime packet, or a message that breaks the format
    MissingTag,       // VER, NONC or TYPE absent
    BadValue,         // a value of the wrong size or content (TYPE not 0 among them)
    NoCommonVersion,  // no version offered that this server speaks
    UnknownKey,       // SRV names a key that is not this server's
    Unsynchronized,   // this machine's clock is not synchronized (no --trust-local-clock)
  };
  static constexpr std::array<std::string_view, 8> Reasons = {
      "too-small", "oversized", "malformed", "missing-tag", "bad-value", "no-common-version", "unknown-key",
      "unsynchronized"};

  // Requests per signed root: the histogram's upper bounds (and +Inf).
  static constexpr std::array<std::uint64_t, 7> BatchBounds = {1, 2, 4, 8, 16, 32, 64};

  std::array<std::atomic<std::uint64_t>, Transports.size()> answers{};
  std::array<std::atomic<std::uint64_t>, Reasons.size()> ignored{};
  std::array<std::atomic<std::uint64_t>, BatchBounds.size() + 1> batchBuckets{};
  std::atomic<std::uint64_t> batchSum{0};
  std::atomic<std::uint64_t> batchCount{0};
  std::atomic<std::uint64_t> delegationExpiry{0};  // MAXT, seconds since 1970
  std::atomic<std::int64_t> openConnections{0};
  std::atomic<std::uint64_t> refusedConnections{0};  // over --roughtime-max-connections or --max-connections-per-address
  std::atomic<std::uint64_t> timedOut{0};            // TCP connections closed by a deadline

  void Ignore(Reason reason, std::uint64_t count = 1) {
    ignored[reason].fetch_add(count, std::memory_order_relaxed);
  }
  void CountBatch(std::uint64_t requests) {
    std::size_t bucket = 0;
    while (bucket < BatchBounds.size() && requests > BatchBounds[bucket]) ++bucket;
    batchBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
    batchSum.fetch_add(requests, std::memory_order_relaxed);
    batchCount.fetch_add(1, std::memory_order_relaxed);
  }
};
