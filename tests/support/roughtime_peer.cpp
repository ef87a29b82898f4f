/*
 * Implements the test peer. Each request is parsed and its nonce recorded under the lock. The
 * answer is built from three Ed25519 keys made per peer, and the mode picks which key signs, which
 * nonce is answered and which window the delegation gets. Start binds one port for both TCP and
 * UDP and starts a single thread running Serve, which polls the UDP socket, the listening TCP
 * socket and a wake pipe. Stop writes to that pipe, joins the thread and closes every descriptor.
 * Tests may also call Answer directly, without Start.
 */
#include "tests/support/roughtime_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

using roughtime::Bytes;
using roughtime::ByteView;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A fresh Ed25519 key on each call, so every peer has keys of its own; it throws rather than
// return an empty key.
Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  return key;
}

// The 32-byte raw public key; any length other than the array's size throws, so a caller never
// gets a partly filled key.
roughtime::PublicKey PublicOf(const Key& key) {
  roughtime::PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("Ed25519 public key unreadable");
  }
  return out;
}

// Ed25519 over the context bytes followed by the value. No digest is given because Ed25519 takes
// the whole message in one pass, so EVP_DigestSign is called once.
roughtime::Signature Sign(const Key& key, std::string_view context, ByteView value) {
  Bytes message(context.begin(), context.end());
  message.insert(message.end(), value.begin(), value.end());
  roughtime::Signature signature{};
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

// Whole seconds since the Unix epoch by the system clock, the unit of MIDP and of the delegation
// bounds.
std::uint64_t Now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

roughtime::Hash RandomHash() {
  roughtime::Hash h{};
  RAND_bytes(h.data(), static_cast<int>(h.size()));
  return h;
}

}  // namespace

// longTerm is the key published in PublicKey and ListEntry, online is the delegated key that signs
// SREP, and other is used only by the two wrong-key modes.
struct RoughtimePeer::Keys {
  Key longTerm = NewKey();
  Key other = NewKey();   // neither published nor delegated
  Key online = NewKey();
};

// A linear search of the fixed table; any other name gives nothing.
std::optional<PeerMode> PeerModeNamed(const std::string& name) {
  static const std::pair<const char*, PeerMode> names[] = {
      {"truthful", PeerMode::Truthful},
      {"wrong-delegation-key", PeerMode::WrongDelegationKey},
      {"wrong-response-key", PeerMode::WrongResponseKey},
      {"foreign-nonce", PeerMode::ForeignNonce},
      {"stale-delegation", PeerMode::StaleDelegation},
      {"future-delegation", PeerMode::FutureDelegation},
      {"garbage", PeerMode::Garbage},
      {"tcp-only", PeerMode::TcpOnly},
      {"silent", PeerMode::Silent},
  };
  for (const auto& [text, mode] : names) {
    if (name == text) return mode;
  }
  return std::nullopt;
}

// publicKey_ is read from keys_ in the initializer list, which works only because keys_ is
// declared before it.
RoughtimePeer::RoughtimePeer(PeerMode mode, std::int64_t shift)
    : mode_(mode), shift_(shift), keys_(std::make_unique<Keys>()), publicKey_(PublicOf(keys_->longTerm)) {}

// Stop returns at once when no thread runs, so a peer that was never started, or was already
// stopped, is destroyed without touching any descriptor.
RoughtimePeer::~RoughtimePeer() { Stop(); }

std::string RoughtimePeer::ListEntry() const {
  // An IPv6 literal is bracketed so that the port's colon stays apart: ::1 on port 2002 gives
  // "[::1]:2002=KEY".
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return host + ":" + std::to_string(port_) + "=" + roughtime::EncodeBase64(publicKey_);
}

std::vector<roughtime::Nonce> RoughtimePeer::NoncesSeen() const {
  // Copied under the lock, since the serving thread appends while a test reads.
  std::lock_guard<std::mutex> hold(lock_);
  return nonces_;
}

std::optional<Bytes> RoughtimePeer::Answer(ByteView request) {
  const roughtime::RequestReading reading = roughtime::ReadRequest(request);
  // A packet that does not parse, or whose nonce is not 32 bytes, is neither recorded nor
  // answered.
  if (!reading.request || reading.request->nonce.size() != 32) return std::nullopt;
  roughtime::Nonce nonce{};
  std::copy(reading.request->nonce.begin(), reading.request->nonce.end(), nonce.begin());
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Recorded before the mode is checked, so silent, garbage and tcp-only peers still show what
    // they were sent.
    nonces_.push_back(nonce);
  }
  if (mode_ == PeerMode::Silent) return std::nullopt;
  if (mode_ == PeerMode::Garbage) {
    Bytes junk(200);
    RAND_bytes(junk.data(), static_cast<int>(junk.size()));
    std::memcpy(junk.data(), "ROUGHTIM", 8);  // a header, then a length that is not the packet's
    return junk;
  }
  const std::optional<std::uint32_t> version = roughtime::ChooseVersion(reading.request->versions);
  // When no version is shared with the request, there is no answer.
  if (!version) return std::nullopt;

  const std::uint64_t now = Now();
  // The shift moves MIDP by signed seconds. With now 1000000 and shift -3600, MIDP is 996400 and
  // the delegation runs from 910000 to 1082800.
  const std::uint64_t midpoint = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + shift_);
  roughtime::Delegation delegation{PublicOf(keys_->online), midpoint - 86400, midpoint + 86400};
  // The stale and future windows are placed around now, not MIDP. With now 1000000, stale covers
  // 827200 to 913600 and future covers 1086400 to 1172800.
  if (mode_ == PeerMode::StaleDelegation) delegation = {delegation.onlineKey, now - 2 * 86400, now - 86400};
  if (mode_ == PeerMode::FutureDelegation) delegation = {delegation.onlineKey, now + 86400, now + 2 * 86400};
  const Bytes dele = roughtime::BuildDelegation(delegation);
  const Key& delegator = mode_ == PeerMode::WrongDelegationKey ? keys_->other : keys_->longTerm;
  const Bytes cert = roughtime::BuildCert(dele, Sign(delegator, roughtime::DelegationContext, dele));

  // Our request among two others, so that the answer carries a real PATH.
  roughtime::Nonce answered = nonce;
  Bytes leafRequest(request.begin(), request.end());
  // The leaf becomes the hash of a made-up request with a random nonce, and that nonce is what the
  // answer carries, so the proof holds but for another request.
  if (mode_ == PeerMode::ForeignNonce) {
    const roughtime::Hash other = RandomHash();
    std::copy(other.begin(), other.end(), answered.begin());
    leafRequest = roughtime::BuildRequest(answered, publicKey_);
  }
  // Ours sits at index 1 between two random leaves; the same index goes to Path and into the
  // answer below.
  const roughtime::MerkleTree tree({RandomHash(), roughtime::LeafHash(leafRequest), RandomHash()});
  roughtime::SignedResponse signedPart;
  signedPart.version = *version;
  signedPart.radius = 3;
  signedPart.midpoint = midpoint;
  signedPart.root = tree.Root();
  const Bytes srep = roughtime::BuildSignedResponse(signedPart);
  const Key& signer = mode_ == PeerMode::WrongResponseKey ? keys_->other : keys_->online;
  const roughtime::Signature signature = Sign(signer, roughtime::ResponseContext, srep);
  const Bytes path = tree.Path(1);

  roughtime::ResponseParts parts;
  parts.signature = signature;
  parts.nonce = answered;
  parts.path = path;
  parts.index = 1;
  parts.srep = srep;
  parts.cert = cert;
  return roughtime::BuildResponse(parts);
}

std::optional<std::uint16_t> RoughtimePeer::Start(const std::string& host, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
    length = sizeof *a;
  }
  auto setPort = [&](std::uint16_t p) {
    if (v6) {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(p);
    } else {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(p);
    }
  };
  // A free TCP port, then UDP on the same number; tried again when UDP's is taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    setPort(port);
    const int tcp = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failed TCP socket, bind or listen ends Start at once, with no other attempt.
    if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(tcp, 16) != 0) {
      if (tcp >= 0) close(tcp);
      return std::nullopt;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the kernel picked the number; it is read back here and then asked of UDP.
    getsockname(tcp, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    const std::uint16_t chosen = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    setPort(chosen);
    const int udp = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Only once both sockets are bound are they stored and the thread started.
    if (udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      tcp_ = tcp;
      udp_ = udp;
      port_ = chosen;
      host_ = host;
      if (pipe2(wake_, O_CLOEXEC) != 0) return std::nullopt;
      thread_ = std::thread([this] { Serve(); });
      return chosen;
    }
    if (udp >= 0) close(udp);
    close(tcp);
    // A fixed port whose UDP side is taken cannot move, so only port 0 tries again, at most 20
    // times in all.
    if (port != 0) return std::nullopt;
  }
  return std::nullopt;
}

void RoughtimePeer::Stop() {
  if (!thread_.joinable()) return;
  const char b = 1;
  // One byte on the wake pipe makes the thread's poll return; join then waits for Serve to leave.
  [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
  thread_.join();
  // Each descriptor is reset to -1, so a later Stop finds nothing to close.
  for (int* fd : {&udp_, &tcp_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void RoughtimePeer::Serve() {
  // One buffer of the largest packet size, reused for every datagram.
  Bytes buffer(roughtime::MaxPacketSize);
  for (;;) {
    // A silent peer never accepts: its connections wait in the backlog unread.
    pollfd polls[3] = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, mode_ == PeerMode::Silent ? short(0) : short(POLLIN), 0}};
    // Any poll error, an interrupting signal among them, just polls again.
    if (poll(polls, 3, -1) < 0) continue;
    // An event on the wake pipe ends the thread before any request still waiting is served.
    if (polls[0].revents) return;
    if (polls[1].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n > 0) {
        // Answer runs even in tcp-only mode so that the nonce is recorded; the checks below decide
        // whether anything is sent.
        const std::optional<Bytes> answer = Answer(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        // Never more bytes than the request brought.
        if (answer && mode_ != PeerMode::TcpOnly && answer->size() <= static_cast<std::size_t>(n)) {
          sendto(udp_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
      }
    }
    if (polls[2].revents & POLLIN) {
      // Connections are served one at a time on this thread, so a slow client holds up UDP for up
      // to 2 s.
      const int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ServeConnection(fd);
        close(fd);
      }
    }
  }
}

// One request read (its length from its header) within 2 s, then its answer.
void RoughtimePeer::ServeConnection(int fd) {
  // One deadline for the whole request rather than for each read, so a client that trickles bytes
  // is cut off after 2 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  Bytes packet;
  // Only the header is wanted first. Once it has arrived, wanted becomes the full packet size, and
  // each recv asks at most for what remains, so no bytes past the packet are read.
  std::size_t wanted = roughtime::PacketHeaderSize;
  bool sized = false;
  while (packet.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    std::uint8_t chunk[4096];
    const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, wanted - packet.size()), 0);
    if (n <= 0) return;
    packet.insert(packet.end(), chunk, chunk + n);
    if (!sized && packet.size() >= roughtime::PacketHeaderSize) {
      const std::optional<std::size_t> size = roughtime::PacketSizeFromHeader(packet);
      // A header that gives no size, or a size of zero, ends the connection without an answer.
      if (!size || *size == 0) return;
      wanted = *size;
      sized = true;
    }
  }
  const std::optional<Bytes> answer = Answer(packet);
  // MSG_NOSIGNAL stops a client that has already closed from raising SIGPIPE; a short or failed
  // send is not retried.
  if (answer) send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
}
