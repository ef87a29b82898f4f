// The Roughtime measurement the fetch worker makes after the service answered:
// each configured server queried once, in order, with chained nonces, over UDP
// and then over TCP when UDP brings nothing. The sequence is portable; the
// platform gives the random bytes and the sockets (roughtimetransport_*.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "roughtime/roughtime.h"
#include "roughtime/trust.h"

class RoughtimeTransport {
 public:
  virtual ~RoughtimeTransport() = default;
  // Fills out from the system's generator (getrandom, BCryptGenRandom); false
  // when it cannot, and then nothing is sent.
  virtual bool FillRandom(std::span<std::uint8_t> out) = 0;
  // Sends the request packet in one datagram and returns the first datagram
  // that comes back from that address within wait; nothing if none does.
  virtual std::optional<roughtime::Bytes> OverUdp(const roughtime::ServerEntry& server, roughtime::ByteView request,
                                                  std::chrono::milliseconds wait) = 0;
  // The same over one TCP connection: connects, writes the packet, reads one
  // whole packet (its length from its header, at most roughtime::MaxPacketSize),
  // all within wait.
  virtual std::optional<roughtime::Bytes> OverTcp(const roughtime::ServerEntry& server, roughtime::ByteView request,
                                                  std::chrono::milliseconds wait) = 0;
};

// How long each step may take: UDP about 1 s, then TCP.
inline constexpr std::chrono::milliseconds RoughtimeUdpWait{1000};
inline constexpr std::chrono::milliseconds RoughtimeTcpWait{2000};

// Queries every server in order: the first nonce random, each further one
// chained to the answer before it (roughtime::ChainedNonce). Each answer is
// checked (roughtime::CheckResponse) against the server's key; an answer that
// fails is FailedChecks with its fault, none at all NoAnswer.
std::vector<roughtime::Measurement> MeasureRoughtime(const std::vector<roughtime::ServerEntry>& servers,
                                                     RoughtimeTransport& transport);

// One read from a stream socket, for ReadOnePacket: the count of bytes read
// into the span (more than 0), or what ended the read.
enum class StreamRead : long { Closed = 0, Failed = -1, TimedOut = -2 };
using ReadSome = std::function<long(std::span<std::uint8_t> into)>;

// Reads one whole packet from a stream: the 12-byte header, then as many bytes
// as it declares, never more than roughtime::MaxPacketSize. readSome waits for
// data itself and reports the deadline as TimedOut. Nothing when the deadline
// passes, or when the peer closes or fails before a byte came; the bytes that
// came when the peer closed or failed early, or sent a header that is not a
// packet's (they fail their checks).
std::optional<roughtime::Bytes> ReadOnePacket(const ReadSome& readSome);

// Runs `work` on a thread of its own and returns its result if it is done by
// `deadline`, else a default Result. For a name lookup, which the system's
// resolver bounds only by its own time-outs (several seconds for each name
// server that does not answer): a lookup still running at the deadline
// finishes alone, and its result is freed then.
template <class Result, class Work>
Result WithinDeadline(Work work, std::chrono::steady_clock::time_point deadline) {
  struct State {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<Result> result;
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, work = std::move(work)]() mutable {
      Result result = work();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->result.emplace(std::move(result));
      state->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Result{};  // no thread to be had: as a lookup that found nothing
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->finished.wait_until(lock, deadline, [&] { return state->result.has_value(); })) return Result{};
  return std::move(*state->result);
}

// The platform's transport (roughtimetransport_posix.cpp / _windows.cpp).
std::unique_ptr<RoughtimeTransport> MakeSystemRoughtimeTransport();
