// The Roughtime measurement over the real POSIX transport against the test
// peer on loopback: what each kind of peer makes of the service time, the
// fall-back from UDP to TCP, IPv6, and the chain of nonces across servers;
// and the reading of one packet from a stream, shared by both platforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "roughtime/trust.h"
#include "tests/support/roughtime_peer.h"
#include "timeservice/roughtimecheck.h"

namespace {

using Outcome = roughtime::Measurement::Outcome;
using Kind = roughtime::Verdict::Kind;

// The system's transport, recording the random bytes it gave and the answers
// it brought back, in order.
class RecordingTransport : public RoughtimeTransport {
 public:
  // Wraps and owns the system transport; every call is forwarded to it.
  RecordingTransport() : inner_(MakeSystemRoughtimeTransport()) {}
  // Records random bytes only after the system fill succeeds, so randoms holds exactly what went
  // into each nonce.
  bool FillRandom(std::span<std::uint8_t> out) override {
    if (!inner_->FillRandom(out)) return false;
    randoms.emplace_back(out.begin(), out.end());
    return true;
  }
  std::optional<roughtime::Bytes> OverUdp(const roughtime::ServerEntry& s, roughtime::ByteView r,
                                          std::chrono::milliseconds wait) override {
    // Counts every attempt, answered or not.
    ++udpCalls;
    return Keep(inner_->OverUdp(s, r, wait));
  }
  std::optional<roughtime::Bytes> OverTcp(const roughtime::ServerEntry& s, roughtime::ByteView r,
                                          std::chrono::milliseconds wait) override {
    ++tcpCalls;
    return Keep(inner_->OverTcp(s, r, wait));
  }
  std::vector<roughtime::Bytes> randoms, answers;
  int udpCalls = 0, tcpCalls = 0;

 private:
  // Keeps only answers that came back, so answers[i] is the i-th answered exchange, not the i-th
  // call.
  std::optional<roughtime::Bytes> Keep(std::optional<roughtime::Bytes> answer) {
    if (answer) answers.push_back(*answer);
    return answer;
  }
  std::unique_ptr<RoughtimeTransport> inner_;
};

// Parses the peer's own list line. If it is not exactly one entry, the expectation fails and a
// default entry is returned, so the test goes on to fail on its assertions.
roughtime::ServerEntry EntryOf(const RoughtimePeer& peer) {
  const auto list = roughtime::ParseServerList(peer.ListEntry());
  EXPECT_TRUE(list && list->size() == 1) << peer.ListEntry();
  return list && !list->empty() ? list->front() : roughtime::ServerEntry{};
}

TEST(RoughtimeCheckTest, EachKindOfPeerGivesItsVerdict) {
  struct Case {
    const char* name;
    PeerMode mode;
    std::int64_t shift;
    Outcome outcome;
    std::optional<roughtime::ResponseFault> fault;
    Kind verdict;
    bool overTcp;  // the answer came over TCP
  };
  using F = roughtime::ResponseFault;
  // A shifted peer still gives a Valid measurement; only the verdict contradicts. Silent gets one
  // TCP try too, because UDP brought nothing.
  const Case cases[] = {
      {"truthful", PeerMode::Truthful, 0, Outcome::Valid, {}, Kind::Trusted, false},
      {"signed 60 s ahead", PeerMode::Truthful, 60, Outcome::Valid, {}, Kind::Contradicted, false},
      {"signed 60 s behind", PeerMode::Truthful, -60, Outcome::Valid, {}, Kind::Contradicted, false},
      {"delegation by another key", PeerMode::WrongDelegationKey, 0, Outcome::FailedChecks, F::BadDelegation,
       Kind::FailedChecks, false},
      {"response by another key", PeerMode::WrongResponseKey, 0, Outcome::FailedChecks, F::BadSignature,
       Kind::FailedChecks, false},
      {"another request's nonce", PeerMode::ForeignNonce, 0, Outcome::FailedChecks, F::WrongNonce,
       Kind::FailedChecks, false},
      {"stale delegation", PeerMode::StaleDelegation, 0, Outcome::FailedChecks, F::OutsideDelegation,
       Kind::FailedChecks, false},
      {"future delegation", PeerMode::FutureDelegation, 0, Outcome::FailedChecks, F::OutsideDelegation,
       Kind::FailedChecks, false},
      {"garbage", PeerMode::Garbage, 0, Outcome::FailedChecks, F::Malformed, Kind::FailedChecks, false},
      {"TCP only", PeerMode::TcpOnly, 0, Outcome::Valid, {}, Kind::Trusted, true},
      {"never answers", PeerMode::Silent, 0, Outcome::NoAnswer, {}, Kind::NoAnswer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoughtimePeer peer(c.mode, c.shift);
    // Start with no address; a false result ends the case.
    ASSERT_TRUE(peer.Start());
    RecordingTransport transport;
    // One measurement per list entry, in list order.
    const auto measurements = MeasureRoughtime({EntryOf(peer)}, transport);
    ASSERT_EQ(measurements.size(), 1u);
    const roughtime::Measurement& m = measurements.front();
    EXPECT_EQ(m.outcome, c.outcome);
    // The fault is checked only for the failing rows that name one.
    if (c.fault) {
      EXPECT_EQ(m.fault, *c.fault);
    }
    EXPECT_EQ(transport.udpCalls, 1);
    EXPECT_EQ(transport.tcpCalls, c.overTcp ? 1 : 0) << "TCP only when UDP brought nothing";
    // The service time agreeing with this machine's clock.
    const roughtime::Verdict verdict = roughtime::JudgeServiceTime(0, measurements);
    EXPECT_EQ(verdict.kind, c.verdict);
    if (c.verdict == Kind::Contradicted) {
      EXPECT_NEAR(static_cast<double>(verdict.difference), static_cast<double>(-c.shift), 1.0);
    }
    // Only valid answers carry timing: the midpoint lies within 10 s of now and the round trip in
    // [0, 3) s.
    if (m.outcome == Outcome::Valid) {
      const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      EXPECT_NEAR(m.systemAtMidpoint, now, 10.0);
      EXPECT_GE(m.roundTrip, 0.0);
      EXPECT_LT(m.roundTrip, 3.0);
    }
  }
}

TEST(RoughtimeCheckTest, IPv6AndNamesAsWellAsIPv4) {
  struct Case {
    const char* listen;
    const char* hostInList;  // as the list names it
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}, {"127.0.0.1", "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostInList);
    RoughtimePeer peer(PeerMode::Truthful);
    const auto port = peer.Start(c.listen);
    ASSERT_TRUE(port);
    // The list entry form is host:port=base64 of the public key.
    const auto list = roughtime::ParseServerList(std::string(c.hostInList) + ":" + std::to_string(*port) + "=" +
                                                 roughtime::EncodeBase64(peer.PublicKey()));
    ASSERT_TRUE(list);
    RecordingTransport transport;
    const auto measurements = MeasureRoughtime(*list, transport);
    EXPECT_EQ(roughtime::JudgeServiceTime(0, measurements).kind, Kind::Trusted);
    // No TCP call shows that UDP answered for each address form.
    EXPECT_EQ(transport.tcpCalls, 0);
  }
}

TEST(RoughtimeCheckTest, TheSecondNonceIsChainedToTheFirstAnswer) {
  RoughtimePeer first(PeerMode::Truthful), second(PeerMode::Truthful);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  RecordingTransport transport;
  const auto measurements = MeasureRoughtime({EntryOf(first), EntryOf(second)}, transport);
  ASSERT_EQ(measurements.size(), 2u);
  EXPECT_EQ(roughtime::JudgeServiceTime(0, measurements).kind, Kind::Trusted);

  // One random per server and one answer each, so index 0 belongs to the first server and index 1
  // to the second.
  ASSERT_EQ(transport.randoms.size(), 2u);
  ASSERT_EQ(transport.answers.size(), 2u);
  ASSERT_EQ(first.NoncesSeen().size(), 1u);
  ASSERT_EQ(second.NoncesSeen().size(), 1u);
  roughtime::Nonce rand1{}, rand2{};
  // The recorded random bytes are copied into fixed-size Nonce arrays to compare with what each
  // peer received.
  std::copy(transport.randoms[0].begin(), transport.randoms[0].end(), rand1.begin());
  std::copy(transport.randoms[1].begin(), transport.randoms[1].end(), rand2.begin());
  EXPECT_EQ(first.NoncesSeen()[0], rand1) << "the first nonce is random";
  // The second nonce is made from the first server's whole answer and the second random, so a
  // second answer also proves order.
  EXPECT_EQ(second.NoncesSeen()[0], roughtime::ChainedNonce(transport.answers[0], rand2))
      << "the second is H(first answer || rand)";
  // Two draws, so the chain is not hiding a reused random.
  EXPECT_NE(rand1, rand2);
}

TEST(RoughtimeCheckTest, APeerThatRefusesOrIsSilentIsNoAnswerWithinTheWaits) {
  // A closed port: ICMP "port unreachable" for UDP, a refused TCP connection.
  std::uint16_t closedPort = 0;
  {
    // The peer is started to get a port, then destroyed at scope end, leaving that port closed.
    RoughtimePeer gone(PeerMode::Truthful);
    const auto port = gone.Start();
    ASSERT_TRUE(port);
    closedPort = *port;
  }
  RoughtimePeer silent(PeerMode::Silent);
  ASSERT_TRUE(silent.Start());
  const std::string key = roughtime::EncodeBase64(silent.PublicKey());
  // Two entries: the closed port with the silent peer's key, then the silent peer itself.
  const auto list =
      roughtime::ParseServerList("127.0.0.1:" + std::to_string(closedPort) + "=" + key + ";" + silent.ListEntry());
  ASSERT_TRUE(list);
  RecordingTransport transport;
  const auto started = std::chrono::steady_clock::now();
  const auto measurements = MeasureRoughtime(*list, transport);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(measurements.size(), 2u);
  EXPECT_EQ(measurements[0].outcome, Outcome::NoAnswer);
  EXPECT_EQ(measurements[1].outcome, Outcome::NoAnswer);
  EXPECT_EQ(roughtime::JudgeServiceTime(0, measurements).kind, Kind::NoAnswer);
  // The unauthenticated ICMP error does not end the UDP wait early.
  EXPECT_GE(took, RoughtimeUdpWait * 2 + RoughtimeTcpWait);
  // Ceiling: both waits for both servers plus 20 s of slack.
  EXPECT_LT(took, (RoughtimeUdpWait + RoughtimeTcpWait) * 2 + std::chrono::seconds(20));
}

// A stream scripted read by read: each step gives bytes (at most what is
// asked; the rest stays for the next read) or ends the read.
struct ScriptedStream {
  struct Step {
    roughtime::Bytes bytes;
    long end = 0;  // with no bytes: StreamRead::Closed, Failed or TimedOut
  };
  std::deque<Step> steps;
  std::size_t asked = 0, read = 0;

  // asked sums every size requested; read sums only bytes delivered.
  long operator()(std::span<std::uint8_t> into) {
    asked += into.size();
    // A spent script reads as Closed.
    if (steps.empty()) return static_cast<long>(StreamRead::Closed);
    Step& step = steps.front();
    // A step with no bytes returns its end code once and is consumed.
    if (step.bytes.empty()) {
      const long end = step.end;
      steps.pop_front();
      return end;
    }
    // Asked 12 with a 112-byte step, the read gives 12 and keeps 100 for the next read.
    const std::size_t n = std::min(into.size(), step.bytes.size());
    std::copy_n(step.bytes.begin(), n, into.begin());
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (step.bytes.empty()) steps.pop_front();
    read += n;
    return static_cast<long>(n);
  }
};

// A packet header declaring length bytes of message, then that many bytes.
roughtime::Bytes PacketOf(std::uint32_t length, std::uint8_t fill = 0xab) {
  roughtime::Bytes p;
  // Header: the 8-byte magic then a 4-byte length, both least significant byte first.
  // PacketOf(100) is 112 bytes.
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(roughtime::PacketMagic >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  p.insert(p.end(), length, fill);
  return p;
}

roughtime::Bytes Cut(const roughtime::Bytes& b, std::size_t from, std::size_t to) {
  // The end is clamped to the buffer's size.
  return roughtime::Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                          b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

TEST(ReadOnePacketTest, ReadsExactlyOnePacketAndStopsAtEveryEnd) {
  const roughtime::Bytes packet = PacketOf(100);
  roughtime::Bytes notAPacket = packet;
  // Flipping the first byte breaks the magic.
  notAPacket[0] ^= 0xff;
  // Only the 12 header bytes, declaring MaxPacketSize. The next step's packet must be left unread.
  const roughtime::Bytes tooLong = Cut(PacketOf(roughtime::MaxPacketSize), 0, 12);
  const long closed = static_cast<long>(StreamRead::Closed), failed = static_cast<long>(StreamRead::Failed),
             timedOut = static_cast<long>(StreamRead::TimedOut);
  struct Case {
    const char* name;
    std::vector<ScriptedStream::Step> steps;
    std::optional<roughtime::Bytes> expected;
  } cases[] = {
      {"whole, in one read", {{packet}}, packet},
      {"a byte at a time through the header",
       {{Cut(packet, 0, 1)}, {Cut(packet, 1, 5)}, {Cut(packet, 5, 11)}, {Cut(packet, 11, 112)}},
       packet},
      {"what follows the packet is left unread", {{[&] { auto b = packet; b.push_back(1); b.push_back(2); return b; }()}},
       packet},
      {"closed before a byte", {{{}, closed}}, std::nullopt},
      {"failed before a byte", {{{}, failed}}, std::nullopt},
      {"deadline before a byte", {{{}, timedOut}}, std::nullopt},
      {"closed inside the header", {{Cut(packet, 0, 7)}, {{}, closed}}, Cut(packet, 0, 7)},
      {"closed inside the body", {{Cut(packet, 0, 50)}, {{}, closed}}, Cut(packet, 0, 50)},
      {"failed inside the body", {{Cut(packet, 0, 50)}, {{}, failed}}, Cut(packet, 0, 50)},
      {"deadline inside the body: nothing", {{Cut(packet, 0, 50)}, {{}, timedOut}}, std::nullopt},
      {"not a packet's header: its 12 bytes only", {{notAPacket}}, Cut(notAPacket, 0, 12)},
      {"a length past the largest packet: its header only", {{tooLong}, {PacketOf(8)}}, tooLong},
  };
  for (const Case& c : cases) {
    ScriptedStream stream{std::deque<ScriptedStream::Step>(c.steps.begin(), c.steps.end())};
    // std::ref so the counts land in this stream, not a copy.
    const std::optional<roughtime::Bytes> got = ReadOnePacket(std::ref(stream));
    EXPECT_EQ(got, c.expected) << c.name;
    if (got) {
      // The reader never pulls more bytes than it returns.
      EXPECT_EQ(stream.read, got->size()) << c.name << ": read past the packet";
    }
  }
}

TEST(ReadOnePacketTest, AReadThatClaimsMoreThanAskedEndsTheRead) {
  const roughtime::Bytes packet = PacketOf(40);
  int calls = 0;
  // The first read gives the whole header. The second claims one byte more than it was asked, and
  // the reader then gives back only those 12 bytes.
  const auto got = ReadOnePacket([&](std::span<std::uint8_t> into) -> long {
    if (++calls == 1) {
      std::copy_n(packet.begin(), 12, into.begin());
      return 12;
    }
    return static_cast<long>(into.size()) + 1;
  });
  EXPECT_EQ(got, Cut(packet, 0, 12));
}

}  // namespace

// A lookup is bounded by the step's deadline, whatever the resolver does: one
// done in time gives its result; one that hangs gives nothing at the deadline,
// and what it finds later is freed when it finishes.
TEST(WithinDeadlineTest, GivesTheResultInTimeAndNothingAfter) {
  using std::chrono::steady_clock;
  using namespace std::chrono_literals;
  // Shared with each deleter, so the counter outlives the test even if a late result is freed
  // after it.
  auto freed = std::make_shared<std::atomic<int>>(0);
  struct Found {
    std::shared_ptr<int> value;
  };
  auto finding = [freed](int v) {
    // Each found int bumps freed when its last owner lets go.
    return Found{std::shared_ptr<int>(new int(v), [freed](int* p) {
      delete p;
      ++*freed;
    })};
  };

  const Found quick = WithinDeadline<Found>([&] { return finding(7); }, steady_clock::now() + 10s);
  ASSERT_TRUE(quick.value);
  EXPECT_EQ(*quick.value, 7);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto started = steady_clock::now();
  // The lookup captures by value, so when it outlives the WithinDeadline call it holds its own
  // copies.
  const Found hung = WithinDeadline<Found>(
      [released, finding] {
        released.wait();
        return finding(8);
      },
      started + 200ms);
  const auto waited = steady_clock::now() - started;
  // At the deadline the caller gets an empty Found.
  EXPECT_FALSE(hung.value);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 10s) << "the lookup that hangs does not hold the caller";
  // Lets the hung lookup finish; its Found(8) is dropped and its deleter runs.
  release.set_value();
  const auto bound = steady_clock::now() + 10s;
  while (freed->load() < 1 && steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(freed->load(), 1) << "the late result is freed once its lookup finished";
}
