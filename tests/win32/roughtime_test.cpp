// The Windows Roughtime transport and the measurement over it, under Wine:
// against Linux peers on loopback (with-roughtime-peers.sh names them in
// TIMESYNC_PEER_<MODE>), where the answers are checked with libgcrypt; and
// against hostile TCP peers inside this process, for the transport's own
// limits and deadlines.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "roughtime/crypto.h"
#include "roughtime/roughtime.h"
#include "roughtime/trust.h"
#include "timeservice/roughtimecheck.h"

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = roughtime::Measurement::Outcome;
using Verdict = roughtime::Verdict::Kind;

// The entry of the peer of that mode, as the wrapper script exported it.
std::optional<roughtime::ServerEntry> PeerEntry(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text) return std::nullopt;
  auto list = roughtime::ParseServerList(text);
  if (!list || list->size() != 1) return std::nullopt;
  return list->front();
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PeerCase {
  const char* name;
  const char* variable;  // TIMESYNC_PEER_<MODE>
  bool otherKey;         // the entry given a key the peer does not hold
  Outcome outcome;
  roughtime::ResponseFault fault;  // when FailedChecks
  Verdict verdict;                 // for a service time that agrees with this machine's clock
};

const PeerCase PeerCases[] = {
    {"Truthful", "TIMESYNC_PEER_TRUTHFUL", false, Outcome::Valid, {}, Verdict::Trusted},
    {"TruthfulOverTcpOnly", "TIMESYNC_PEER_TCP_ONLY", false, Outcome::Valid, {}, Verdict::Trusted},
    {"TruthfulUnderAnotherKey", "TIMESYNC_PEER_TRUTHFUL", true, Outcome::FailedChecks,
     roughtime::ResponseFault::BadDelegation, Verdict::FailedChecks},
    {"SignedByTheWrongOnlineKey", "TIMESYNC_PEER_WRONG_RESPONSE_KEY", false, Outcome::FailedChecks,
     roughtime::ResponseFault::BadSignature, Verdict::FailedChecks},
    {"Garbage", "TIMESYNC_PEER_GARBAGE", false, Outcome::FailedChecks, roughtime::ResponseFault::Malformed,
     Verdict::FailedChecks},
    {"Silent", "TIMESYNC_PEER_SILENT", false, Outcome::NoAnswer, {}, Verdict::NoAnswer},
};

class LinuxPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(LinuxPeer, MeasuredAndJudged) {
  const PeerCase& c = GetParam();
  std::optional<roughtime::ServerEntry> server = PeerEntry(c.variable);
  ASSERT_TRUE(server) << c.variable << " not set: run under with-roughtime-peers.sh";
  if (c.otherKey) server->key[0] ^= 0x01;

  const std::unique_ptr<RoughtimeTransport> transport = MakeSystemRoughtimeTransport();
  const Clock::time_point start = Clock::now();
  const std::vector<roughtime::Measurement> m = MeasureRoughtime({*server}, *transport);
  const double took = SecondsSince(start);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].outcome, c.outcome);
  if (c.outcome == Outcome::FailedChecks) {
    EXPECT_EQ(m[0].fault, c.fault);
  }
  EXPECT_EQ(roughtime::JudgeServiceTime(0, m).kind, c.verdict);

  if (c.outcome == Outcome::Valid) {
    // The signed time is this machine's (the peer's clock is the host's).
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(m[0].time.midpoint), now, m[0].time.radius + 30.0);
    // A service time a minute ahead of the clock is contradicted by it.
    const roughtime::Verdict ahead = roughtime::JudgeServiceTime(60, m);
    EXPECT_EQ(ahead.kind, Verdict::Contradicted);
    EXPECT_NEAR(static_cast<double>(ahead.difference), 60, 2);
  }
  if (c.outcome == Outcome::NoAnswer) {
    // Both deadlines waited out, and no more than them by much.
    const double waits = std::chrono::duration<double>(RoughtimeUdpWait + RoughtimeTcpWait).count();
    EXPECT_GE(took, waits - 0.05);
    EXPECT_LT(took, waits + 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, LinuxPeer, testing::ValuesIn(PeerCases),
                         [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// Several servers in one measurement, over UDP and TCP: each nonce after the
// first is chained to the answer before it, and the whole chain is trusted.
TEST(LinuxPeers, AChainOverUdpAndTcpIsTrusted) {
  const auto truthful = PeerEntry("TIMESYNC_PEER_TRUTHFUL");
  const auto tcpOnly = PeerEntry("TIMESYNC_PEER_TCP_ONLY");
  ASSERT_TRUE(truthful && tcpOnly);
  const std::unique_ptr<RoughtimeTransport> transport = MakeSystemRoughtimeTransport();
  const auto m = MeasureRoughtime({*truthful, *tcpOnly, *truthful}, *transport);
  ASSERT_EQ(m.size(), 3u);
  for (const auto& one : m) EXPECT_EQ(one.outcome, Outcome::Valid);
  EXPECT_EQ(roughtime::JudgeServiceTime(0, m).kind, Verdict::Trusted);
}

roughtime::Bytes FromHex(const char* hex) {
  roughtime::Bytes bytes;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return bytes;
}

// RFC 8032's first two Ed25519 test vectors on libgcrypt, and what must not
// verify: another message, another key, and the first signature with L added
// to S (the same point equation, but S out of range), which libgcrypt alone
// would accept.
TEST(Ed25519OnLibgcrypt, TestVectorsAndTheirForgeries) {
  const char* key1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const char* sig1 =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "65"
      "5141438e7a100b";
  const char* key2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  const char* sig2 =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
      "b0"
      "0d291612bb0c00";
  const char* sig1PlusL =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24"
      "65"
      "5141438e7a101b";
  struct Case {
    const char* what;
    const char* key;
    const char* message;
    const char* signature;
    bool verifies;
  } cases[] = {
      {"vector 1 (empty message)", key1, "", sig1, true},     {"vector 2", key2, "72", sig2, true},
      {"vector 2, another message", key2, "73", sig2, false}, {"vector 2 under key 1", key1, "72", sig2, false},
      {"vector 1 with S + L", key1, "", sig1PlusL, false},
  };
  for (const Case& c : cases) {
    const roughtime::Bytes key = FromHex(c.key), message = FromHex(c.message), signature = FromHex(c.signature);
    ASSERT_EQ(key.size(), 32u) << c.what;
    ASSERT_EQ(signature.size(), 64u) << c.what;
    EXPECT_EQ(roughtime::VerifyEd25519(std::span<const std::uint8_t, 32>(key.data(), 32), message,
                                       std::span<const std::uint8_t, 64>(signature.data(), 64)),
              c.verifies)
        << c.what;
  }
}

TEST(Transport, RandomBytesDiffer) {
  const std::unique_ptr<RoughtimeTransport> transport = MakeSystemRoughtimeTransport();
  roughtime::Nonce a{}, b{};
  ASSERT_TRUE(transport->FillRandom(a));
  ASSERT_TRUE(transport->FillRandom(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, roughtime::Nonce{});
}

// A TCP peer inside this process on a free loopback port: accepts one
// connection, reads what comes for a moment, then does what the case says.
class HostileTcpPeer {
 public:
  explicit HostileTcpPeer(std::function<void(SOCKET)> behaviour) : behaviour_(std::move(behaviour)) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const SOCKET connection = ::accept(listener_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) return;
      behaviour_(connection);
      // Held open until the test is done with it.
      while (!done_) ::Sleep(20);
      ::closesocket(connection);
    });
  }
  ~HostileTcpPeer() {
    done_ = true;
    ::closesocket(listener_);  // ends an accept that never came
    if (thread_.joinable()) thread_.join();
  }
  roughtime::ServerEntry Entry() const { return {"127.0.0.1", std::to_string(port_), {}}; }
  bool Listening() const { return port_ != 0; }

 private:
  std::function<void(SOCKET)> behaviour_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void SendAll(SOCKET s, const roughtime::Bytes& bytes) {
  ::send(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
}

// The 12 bytes of a packet header declaring `length` bytes of message.
roughtime::Bytes Header(std::uint32_t length) {
  roughtime::Bytes h;
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<std::uint8_t>(roughtime::PacketMagic >> (8 * i)));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return h;
}

struct TcpCase {
  const char* name;
  std::function<void(SOCKET)> behaviour;
  std::optional<std::size_t> bytesBack;  // nothing: no answer at all
  bool waitsTheDeadline;
};

const TcpCase TcpCases[] = {
    // Closed at once: no answer, and no waiting for one.
    {"ClosedAtOnce", [](SOCKET s) { ::shutdown(s, SD_BOTH); }, std::nullopt, false},
    // Never a byte: the deadline ends it.
    {"NeverWrites", [](SOCKET) {}, std::nullopt, true},
    // A header that declares more than any packet: its 12 bytes come back at
    // once (they fail their checks), nothing more is read or waited for.
    {"DeclaresAHugePacket", [](SOCKET s) { SendAll(s, Header(0x7fffff00)); }, roughtime::PacketHeaderSize, false},
    // Not a Roughtime header at all: the same.
    {"NotAPacket", [](SOCKET s) { SendAll(s, roughtime::Bytes(64, 'x')); }, roughtime::PacketHeaderSize, false},
    // Half a packet, then silence: the deadline ends it and nothing is handed on.
    {"StopsHalfWay",
     [](SOCKET s) {
       roughtime::Bytes half = Header(100);
       half.resize(half.size() + 40, 0);
       SendAll(s, half);
     },
     std::nullopt, true},
    // A whole packet, and then more: exactly the packet comes back.
    {"MoreThanOnePacket",
     [](SOCKET s) {
       roughtime::Bytes two = Header(8);
       two.resize(two.size() + 8, 0);
       const roughtime::Bytes more = two;
       two.insert(two.end(), more.begin(), more.end());
       SendAll(s, two);
     },
     roughtime::PacketHeaderSize + 8, false},
};

class HostileTcp : public testing::TestWithParam<TcpCase> {};

TEST_P(HostileTcp, TheTransportKeepsItsLimits) {
  const TcpCase& c = GetParam();
  HostileTcpPeer peer(c.behaviour);
  ASSERT_TRUE(peer.Listening());
  const std::unique_ptr<RoughtimeTransport> transport = MakeSystemRoughtimeTransport();
  const roughtime::Bytes request = roughtime::BuildRequest(roughtime::Nonce{}, std::nullopt);
  const auto wait = std::chrono::milliseconds(1500);
  const Clock::time_point start = Clock::now();
  const std::optional<roughtime::Bytes> answer = transport->OverTcp(peer.Entry(), request, wait);
  const double took = SecondsSince(start);
  EXPECT_EQ(answer.has_value(), c.bytesBack.has_value());
  if (answer && c.bytesBack) {
    EXPECT_EQ(answer->size(), *c.bytesBack);
  }
  if (c.waitsTheDeadline) {
    EXPECT_GE(took, 1.45);
    EXPECT_LT(took, 15.0);
  } else {
    EXPECT_LT(took, 1.4) << "waited for the deadline";
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileTcp, testing::ValuesIn(TcpCases),
                         [](const testing::TestParamInfo<TcpCase>& info) { return info.param.name; });

// Nobody at the port: refused over TCP at once, and over UDP the ICMP
// refusal is ignored until the deadline.
TEST(Transport, NobodyAtThePort) {
  const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::closesocket(probe);  // a port that was free a moment ago
  const roughtime::ServerEntry nobody{"127.0.0.1", std::to_string(ntohs(address.sin_port)), {}};

  const std::unique_ptr<RoughtimeTransport> transport = MakeSystemRoughtimeTransport();
  const roughtime::Bytes request = roughtime::BuildRequest(roughtime::Nonce{}, std::nullopt);
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(transport->OverUdp(nobody, request, std::chrono::milliseconds(800)));
  EXPECT_GE(SecondsSince(start), 0.75);
  EXPECT_LT(SecondsSince(start), 15.0);
  start = Clock::now();
  EXPECT_FALSE(transport->OverTcp(nobody, request, std::chrono::milliseconds(5000)));
  EXPECT_LT(SecondsSince(start), 4.5) << "a refused connection waited for the deadline";
}

}  // namespace
