// The Roughtime measurement: one query per configured server, in order, each
// nonce after the first chained to the last valid answer.
#include "timeservice/roughtimecheck.h"

#include <algorithm>
#include <array>
#include <exception>

namespace {

using Clock = std::chrono::steady_clock;

// One exchange over one transport step, timed: the system clock at the send,
// and the steady clock around the call for the round trip.
struct Exchange {
  std::optional<roughtime::Bytes> answer;
  double systemAtMidpoint = 0;
  double roundTrip = 0;
};

template <class Step>
Exchange Timed(Step step) {
  Exchange e;
  const auto systemAtSend = std::chrono::system_clock::now();
  const auto sent = Clock::now();
  try {
    e.answer = step();
  } catch (const std::exception&) {
    e.answer.reset();  // a transport that throws brought nothing
  }
  const auto received = Clock::now();
  e.roundTrip = std::chrono::duration<double>(received - sent).count();
  e.systemAtMidpoint =
      std::chrono::duration<double>(systemAtSend.time_since_epoch()).count() + e.roundTrip / 2;
  return e;
}

}  // namespace

std::vector<roughtime::Measurement> MeasureRoughtime(const std::vector<roughtime::ServerEntry>& servers,
                                                     RoughtimeTransport& transport) {
  std::vector<roughtime::Measurement> measurements;
  // The last answer that passed its checks: the next nonce is bound to it, so
  // that the signed times form a chain each link of which was made after the
  // one before. Before any valid answer, the nonce is random alone.
  std::optional<roughtime::Bytes> previous;

  for (const roughtime::ServerEntry& server : servers) {
    roughtime::Measurement m;  // NoAnswer until an answer comes
    roughtime::Nonce rand{};
    if (!transport.FillRandom(rand)) {
      measurements.push_back(m);
      continue;
    }
    const roughtime::Nonce nonce = previous ? roughtime::ChainedNonce(*previous, rand) : rand;
    const roughtime::Bytes request = roughtime::BuildRequest(nonce, server.key);

    Exchange e = Timed([&] { return transport.OverUdp(server, request, RoughtimeUdpWait); });
    if (!e.answer) e = Timed([&] { return transport.OverTcp(server, request, RoughtimeTcpWait); });

    if (e.answer) {
      m.systemAtMidpoint = e.systemAtMidpoint;
      m.roundTrip = e.roundTrip;
      const roughtime::ResponseCheck check = roughtime::CheckResponse(*e.answer, request, server.key);
      if (check.time) {
        m.outcome = roughtime::Measurement::Outcome::Valid;
        m.time = *check.time;
        previous = std::move(e.answer);
      } else {
        m.outcome = roughtime::Measurement::Outcome::FailedChecks;
        m.fault = check.fault;
      }
    }
    measurements.push_back(m);
  }
  return measurements;
}

std::optional<roughtime::Bytes> ReadOnePacket(const ReadSome& readSome) {
  roughtime::Bytes packet;
  std::size_t wanted = roughtime::PacketHeaderSize;
  bool sized = false;
  while (packet.size() < wanted) {
    std::array<std::uint8_t, 4096> chunk;
    const std::size_t ask = std::min(chunk.size(), wanted - packet.size());
    const long n = readSome(std::span<std::uint8_t>(chunk.data(), ask));
    if (n == static_cast<long>(StreamRead::TimedOut)) return std::nullopt;
    if (n <= 0 || static_cast<std::size_t>(n) > ask) {  // closed, failed, or a count that cannot be
      if (packet.empty()) return std::nullopt;
      return packet;
    }
    packet.insert(packet.end(), chunk.begin(), chunk.begin() + n);
    if (!sized && packet.size() >= roughtime::PacketHeaderSize) {
      const std::optional<std::size_t> size = roughtime::PacketSizeFromHeader(packet);
      if (!size || *size == 0) return packet;
      wanted = *size;
      sized = true;
    }
  }
  return packet;
}
