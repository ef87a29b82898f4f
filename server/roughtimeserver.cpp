#include "roughtimeserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "admission.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The largest request read: a request is padded to about 1 KiB; a datagram
// larger than this is cut by the kernel (MSG_TRUNC) and ignored.
constexpr std::size_t MaxRequestBytes = 4096;
// A Merkle tree over more leaves than this would give a PATH of more nodes
// than a response may carry.
constexpr std::size_t MaxBatch = std::size_t{1} << 10;
// The UDP socket's receive buffer asked for: a burst of requests waits there
// while a batch is signed.
constexpr int ReceiveBuffer = 4 << 20;

std::string AddressText(const sockaddr_storage& at) {
  char text[INET6_ADDRSTRLEN] = "";
  if (at.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&at);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  auto* in = reinterpret_cast<const sockaddr_in*>(&at);
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

int PortOf(const sockaddr_storage& at) {
  return at.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
}

void SetPort(sockaddr_storage& at, int port) {
  if (at.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&at)->sin6_port = htons(static_cast<std::uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in*>(&at)->sin_port = htons(static_cast<std::uint16_t>(port));
}

RoughtimeCounters::Reason ReasonOf(roughtime::RequestFault fault) {
  switch (fault) {
    case roughtime::RequestFault::MissingTag: return RoughtimeCounters::MissingTag;
    case roughtime::RequestFault::BadValue: return RoughtimeCounters::BadValue;
    case roughtime::RequestFault::NoCommonVersion: return RoughtimeCounters::NoCommonVersion;
    case roughtime::RequestFault::Malformed: break;
  }
  return RoughtimeCounters::Malformed;
}

// RADI: the kernel's maximum error, plus the half second MIDP is rounded by,
// always more than that (the true time lies strictly inside MIDP +- RADI),
// and never under 3 s: this server has no leap second information.
std::uint32_t RadiusOf(const ClockSync& sync) {
  const long long errorUs = std::max(0L, sync.maximumErrorUs);
  const long long seconds = (errorUs + 500'000) / 1'000'000 + 1;
  return static_cast<std::uint32_t>(std::clamp<long long>(seconds, 3, 0x7fffffff));
}

}  // namespace

// One request as read, waiting for its answer.
struct Admitted {
  std::size_t slot = 0;          // where its answer goes
  roughtime::ByteView packet;  // the whole request, as it came
  roughtime::ByteView nonce;
  std::uint32_t version = 0;
};

struct RoughtimeServer::State {
  State(const ServerOptions& options, roughtimekey::Delegator& delegator, RoughtimeCounters& counters,
        ClockSyncReader clockSync)
      : options(options),
        delegator(delegator),
        counters(counters),
        clockSync(std::move(clockSync)),
        keyId(roughtime::ServerKeyId(delegator.longTermPublicKey())),
        batch(std::clamp<std::size_t>(options.roughtime.batchSize, 1, MaxBatch)) {}
  ~State() {
    if (udp >= 0) close(udp);
    if (wake >= 0) close(wake);
  }

  // What a request asks, or nothing (the reason counted) when it gets no answer.
  std::optional<Admitted> Admit(roughtime::ByteView packet, std::size_t slot);
  // The answers to one batch, each into answers[slot]; none at all while the
  // clock may not be served.
  void Answer(const std::vector<Admitted>& admitted, std::vector<roughtime::Bytes>& answers);

  void ServeUdp();
  void Accept();
  // The delegation for this moment, made now if it is due; its MAXT to /metrics.
  void RenewDelegation();

  const ServerOptions options;
  roughtimekey::Delegator& delegator;
  RoughtimeCounters& counters;
  const ClockSyncReader clockSync;
  const roughtime::Hash keyId;
  const std::size_t batch;

  int udp = -1;
  int wake = -1;  // eventfd: the UDP thread's stop
  std::string address;
  // TCP connections held per client address (Admission's keys), so that one
  // client cannot take every place; touched on the TCP thread alone, and
  // declared before io, whose end ends the sessions that give theirs back.
  std::map<Admission::AddressKey, std::size_t> tcpPerAddress;
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread udpThread, tcpThread;
  std::atomic<bool> stopping{false};
};

namespace {

std::uint64_t NowSeconds() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Rounded to the nearest second: MIDP is whole seconds.
  return static_cast<std::uint64_t>(std::max<long long>(0, (us + 500'000) / 1'000'000));
}

}  // namespace

void RoughtimeServer::State::RenewDelegation() {
  counters.delegationExpiry.store(delegator.For(NowSeconds())->delegation.maxt, std::memory_order_relaxed);
}

std::optional<Admitted> RoughtimeServer::State::Admit(roughtime::ByteView packet, std::size_t slot) {
  // An answer (about 600 bytes with a full batch's PATH) is never larger than
  // a request of this size.
  if (packet.size() < roughtime::MinRequestSize) {
    counters.Ignore(RoughtimeCounters::TooSmall);
    return std::nullopt;
  }
  if (packet.size() > MaxRequestBytes) {
    counters.Ignore(RoughtimeCounters::Oversized);
    return std::nullopt;
  }
  roughtime::RequestReading reading = roughtime::ReadRequest(packet);
  if (!reading.request) {
    counters.Ignore(ReasonOf(reading.fault));
    return std::nullopt;
  }
  const roughtime::Request& request = *reading.request;
  // This server has one long-term key; a request for any other is not ours.
  if (request.serverKeyId && !std::equal(request.serverKeyId->begin(), request.serverKeyId->end(), keyId.begin(),
                                         keyId.end())) {
    counters.Ignore(RoughtimeCounters::UnknownKey);
    return std::nullopt;
  }
  std::optional<std::uint32_t> version = roughtime::ChooseVersion(request.versions);
  if (!version) {
    counters.Ignore(RoughtimeCounters::NoCommonVersion);
    return std::nullopt;
  }
  return Admitted{slot, packet, request.nonce, *version};
}

void RoughtimeServer::State::Answer(const std::vector<Admitted>& admitted, std::vector<roughtime::Bytes>& answers) {
  if (admitted.empty()) return;
  const ClockSync sync = clockSync();
  if (!sync.synchronized && !options.trustLocalClock) {
    counters.Ignore(RoughtimeCounters::Unsynchronized, admitted.size());
    return;
  }
  const std::uint64_t midpoint = NowSeconds();
  std::shared_ptr<const roughtimekey::DelegatedKey> delegated = delegator.For(midpoint);
  counters.delegationExpiry.store(delegated->delegation.maxt, std::memory_order_relaxed);

  // One tree per version asked for: VER is inside what is signed.
  std::vector<const Admitted*> group;
  std::vector<roughtime::Hash> leaves;
  for (std::uint32_t version : roughtime::SupportedVersions) {
    group.clear();
    leaves.clear();
    for (const Admitted& a : admitted)
      if (a.version == version) {
        group.push_back(&a);
        leaves.push_back(roughtime::LeafHash(a.packet));
      }
    if (group.empty()) continue;
    roughtime::MerkleTree tree(std::move(leaves));
    roughtime::SignedResponse srep;
    srep.version = version;
    srep.radius = RadiusOf(sync);
    srep.midpoint = midpoint;
    srep.root = tree.Root();
    const roughtime::Bytes srepBytes = roughtime::BuildSignedResponse(srep);
    const roughtime::Signature signature = delegated->online.Sign(roughtime::ResponseContext, srepBytes);
    // Every answer of a tree has the same layout (each PATH has the tree's
    // full height): the first is built whole, the others are copies of it
    // with their own NONC, PATH and INDX written in place.
    roughtime::Bytes first;
    std::size_t nonceAt = 0, pathAt = 0, pathSize = 0, indexAt = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const roughtime::Bytes path = tree.Path(i);
      roughtime::Bytes& answer = answers[group[i]->slot];
      if (i > 0 && path.size() == pathSize && group[i]->nonce.size() == roughtime::Nonce{}.size()) {
        answer.assign(first.begin(), first.end());
        std::memcpy(answer.data() + nonceAt, group[i]->nonce.data(), group[i]->nonce.size());
        if (pathSize != 0) std::memcpy(answer.data() + pathAt, path.data(), pathSize);
        for (std::size_t b = 0; b < 4; ++b) answer[indexAt + b] = static_cast<std::uint8_t>(i >> (8 * b));
      } else {
        roughtime::ResponseParts parts;
        parts.signature = signature;
        parts.nonce = group[i]->nonce;
        parts.path = path;
        parts.index = static_cast<std::uint32_t>(i);
        parts.srep = srepBytes;
        parts.cert = delegated->cert;
        answer = roughtime::BuildResponse(parts);
        if (i == 0) {
          first = answer;
          auto message = roughtime::UnwrapPacket(first);
          auto parsed = message ? roughtime::Message::Parse(*message) : std::nullopt;
          auto nonce = parsed ? parsed->Find(roughtime::TagNONC) : std::nullopt;
          auto pathValue = parsed ? parsed->Find(roughtime::TagPATH) : std::nullopt;
          auto index = parsed ? parsed->Find(roughtime::TagINDX) : std::nullopt;
          if (nonce && pathValue && index && index->size() == 4) {
            nonceAt = static_cast<std::size_t>(nonce->data() - first.data());
            pathSize = pathValue->size();
            pathAt = pathSize != 0 ? static_cast<std::size_t>(pathValue->data() - first.data()) : 0;
            indexAt = static_cast<std::size_t>(index->data() - first.data());
          } else {
            pathSize = SIZE_MAX;  // no copies: each answer is built whole
          }
        }
      }
      // Never more bytes out than came in.
      if (answer.size() > group[i]->packet.size()) {
        counters.Ignore(RoughtimeCounters::TooSmall);
        answer.clear();
      }
    }
    counters.CountBatch(group.size());
    leaves = {};
  }
}

// The UDP thread: a batch is every request that is there, and those that come
// within the batch window after the first, up to the batch size; one signature
// covers it.
void RoughtimeServer::State::ServeUdp() {
  const std::size_t slots = batch;
  std::vector<std::uint8_t> buffers(slots * MaxRequestBytes);
  std::vector<sockaddr_storage> peers(slots);
  std::vector<iovec> in(slots), out(slots);
  std::vector<mmsghdr> received(slots), sent(slots);
  std::vector<roughtime::Bytes> answers(slots);
  std::vector<Admitted> admitted;
  admitted.reserve(slots);

  auto prepare = [&](std::size_t i) {
    in[i] = {buffers.data() + i * MaxRequestBytes, MaxRequestBytes};
    received[i] = {};
    received[i].msg_hdr.msg_iov = &in[i];
    received[i].msg_hdr.msg_iovlen = 1;
    received[i].msg_hdr.msg_name = &peers[i];
    received[i].msg_hdr.msg_namelen = sizeof peers[i];
  };

  while (!stopping.load(std::memory_order_relaxed)) {
    pollfd ready[2] = {{udp, POLLIN, 0}, {wake, POLLIN, 0}};
    int events = poll(ready, 2, 60'000);
    if (events < 0) continue;  // EINTR
    if (ready[1].revents != 0) break;
    if (events == 0) {
      // A minute without requests: the delegation is renewed all the same
      // when due, so that its expiry in /metrics stays ahead of the clock.
      RenewDelegation();
      continue;
    }
    std::size_t got = 0;
    const auto windowEnd = std::chrono::steady_clock::now() + options.roughtime.batchWindow;
    for (;;) {
      for (std::size_t i = got; i < slots; ++i) prepare(i);
      int n = recvmmsg(udp, received.data() + got, static_cast<unsigned>(slots - got), MSG_DONTWAIT, nullptr);
      if (n > 0) got += static_cast<std::size_t>(n);
      if (got == slots || got == 0) break;
      auto left = windowEnd - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd more{udp, POLLIN, 0};
      if (ppoll(&more, 1, &wait, nullptr) <= 0) break;
    }
    if (got == 0) continue;

    admitted.clear();
    for (std::size_t i = 0; i < got; ++i) {
      answers[i].clear();
      if (received[i].msg_hdr.msg_flags & MSG_TRUNC) {
        counters.Ignore(RoughtimeCounters::Oversized);
        continue;
      }
      if (auto a = Admit({buffers.data() + i * MaxRequestBytes, received[i].msg_len}, i)) admitted.push_back(*a);
    }
    Answer(admitted, answers);

    std::size_t count = 0;
    for (std::size_t i = 0; i < got; ++i) {
      if (answers[i].empty()) continue;
      out[count] = {answers[i].data(), answers[i].size()};
      sent[count] = {};
      sent[count].msg_hdr.msg_iov = &out[count];
      sent[count].msg_hdr.msg_iovlen = 1;
      sent[count].msg_hdr.msg_name = &peers[i];
      sent[count].msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
      ++count;
    }
    std::size_t done = 0;
    int stalls = 0;
    while (done < count) {
      int n = sendmmsg(udp, sent.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        counters.answers[RoughtimeCounters::Udp].fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && stalls < 20) {
        // The send buffer is full: a moment for it to drain, then the rest is dropped.
        pollfd room{udp, POLLOUT, 0};
        poll(&room, 1, 10);
        ++stalls;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        ++done;  // this one cannot be sent (the peer's address refused); the rest can
      }
    }
  }
}

namespace {

// One TCP connection: packets read one after another, each framed by its own
// header, answered alone; a deadline on every read and write.
class RoughtimeSession : public std::enable_shared_from_this<RoughtimeSession> {
 public:
  RoughtimeSession(tcp::socket socket, RoughtimeServer::State& state, const Admission::AddressKey& client)
      : stream_(std::move(socket)), state_(state), client_(client) {
    state_.counters.openConnections.fetch_add(1, std::memory_order_relaxed);
    ++state_.tcpPerAddress[client_];
  }
  ~RoughtimeSession() {
    state_.counters.openConnections.fetch_sub(1, std::memory_order_relaxed);
    auto held = state_.tcpPerAddress.find(client_);
    if (held != state_.tcpPerAddress.end() && --held->second == 0) state_.tcpPerAddress.erase(held);
  }

  void Read() {
    packet_.resize(roughtime::PacketHeaderSize);
    stream_.expires_after(state_.options.limits.idleTimeout);
    asio::async_read(stream_, asio::buffer(packet_),
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

 private:
  void OnHeader(error_code ec) {
    if (ec) return Close(ec);
    std::optional<std::size_t> size = roughtime::PacketSizeFromHeader(packet_);
    if (!size || *size == 0) {
      state_.counters.Ignore(RoughtimeCounters::Malformed);
      return Close({});
    }
    if (*size > MaxRequestBytes) {
      state_.counters.Ignore(RoughtimeCounters::Oversized);
      return Close({});
    }
    if (*size < roughtime::MinRequestSize) {
      state_.counters.Ignore(RoughtimeCounters::TooSmall);
      return Close({});
    }
    packet_.resize(*size);
    stream_.expires_after(state_.options.limits.headerTimeout);
    asio::async_read(stream_, asio::buffer(packet_.data() + roughtime::PacketHeaderSize, *size - roughtime::PacketHeaderSize),
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnPacket(ec); });
  }

  void OnPacket(error_code ec) {
    if (ec) return Close(ec);
    std::vector<Admitted> admitted;
    if (auto a = state_.Admit(packet_, 0)) admitted.push_back(*a);
    std::vector<roughtime::Bytes> answers(1);
    state_.Answer(admitted, answers);
    // A request that gets no answer ends the connection, as a format error does.
    if (answers[0].empty()) return Close({});
    answer_ = std::move(answers[0]);
    stream_.expires_after(state_.options.limits.writeTimeout);
    asio::async_write(stream_, asio::buffer(answer_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close(ec);
      self->state_.counters.answers[RoughtimeCounters::Tcp].fetch_add(1, std::memory_order_relaxed);
      self->Read();
    });
  }

  void Close(error_code ec) {
    if (ec == beast::error::timeout) state_.counters.timedOut.fetch_add(1, std::memory_order_relaxed);
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  RoughtimeServer::State& state_;
  const Admission::AddressKey client_;
  std::vector<std::uint8_t> packet_;
  roughtime::Bytes answer_;
};

}  // namespace

void RoughtimeServer::State::Accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping.load(std::memory_order_relaxed) || ec == asio::error::operation_aborted) return;
    if (!ec) {
      error_code peerError;
      const tcp::endpoint peer = socket.remote_endpoint(peerError);
      const Admission::AddressKey client = Admission::KeyOf(peer.address(), options.limits.ipv6Prefix);
      const auto held = tcpPerAddress.find(client);
      if (peerError ||
          static_cast<std::size_t>(counters.openConnections.load(std::memory_order_relaxed)) >=
              options.roughtime.maxConnections ||
          (held != tcpPerAddress.end() && held->second >= options.limits.maxConnectionsPerAddress)) {
        counters.refusedConnections.fetch_add(1, std::memory_order_relaxed);
        error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<RoughtimeSession>(std::move(socket), *this, client)->Read();
      }
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of descriptors: a moment before the next try, instead of a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Accept();
  });
}

RoughtimeServer::RoughtimeServer(const ServerOptions& options, roughtimekey::Delegator& delegator,
                                 RoughtimeCounters& counters, ClockSyncReader clockSync)
    : state_(std::make_unique<State>(options, delegator, counters, std::move(clockSync))) {
  State& s = *state_;
  const RoughtimeOptions& r = options.roughtime;
  int tcpFd = -1;
  if (r.passedUdp >= 0) {
    s.udp = r.passedUdp;
    tcpFd = r.passedTcp;
  } else {
    const std::string where = r.host + ":" + std::to_string(r.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(r.host.c_str(), std::to_string(r.port).c_str(), &hints, &found);
    if (rc != 0) throw OptionError("cannot listen for Roughtime on " + where + ": " + gai_strerror(rc));
    sockaddr_storage at{};
    std::memcpy(&at, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof at));
    const socklen_t length = found->ai_addrlen;
    freeaddrinfo(found);
    // UDP first; TCP then on its port. A port of our own choosing that TCP
    // cannot have is given back, and another tried.
    std::string failure;
    for (int attempt = 0; attempt < 32; ++attempt) {
      int u = socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage bound = at;
      socklen_t boundLength = sizeof bound;
      if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
          getsockname(u, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        failure = std::strerror(errno);
        if (u >= 0) close(u);
        break;
      }
      int t = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      if (t >= 0) setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_storage tcpAt = at;
      SetPort(tcpAt, PortOf(bound));
      if (t >= 0 && bind(t, reinterpret_cast<sockaddr*>(&tcpAt), length) == 0 && listen(t, 1024) == 0) {
        s.udp = u;
        tcpFd = t;
        break;
      }
      failure = std::strerror(errno);
      const bool retry = errno == EADDRINUSE && r.port == 0;
      close(u);
      if (t >= 0) close(t);
      if (!retry) break;
    }
    if (s.udp < 0) throw OptionError("cannot listen for Roughtime on " + where + ": " + failure);
  }
  int flags = fcntl(s.udp, F_GETFL);
  fcntl(s.udp, F_SETFL, flags | O_NONBLOCK);
  fcntl(s.udp, F_SETFD, FD_CLOEXEC);
  // As large as this process may have it (with CAP_NET_ADMIN beyond rmem_max).
  if (setsockopt(s.udp, SOL_SOCKET, SO_RCVBUFFORCE, &ReceiveBuffer, sizeof ReceiveBuffer) != 0)
    setsockopt(s.udp, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  getsockname(s.udp, reinterpret_cast<sockaddr*>(&at), &length);
  s.address = AddressText(at);

  if (tcpFd >= 0) {
    error_code ec;
    s.acceptor.emplace(s.io);
    s.acceptor->assign(at.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), tcpFd, ec);
    if (ec) throw OptionError("cannot serve Roughtime over TCP: " + ec.message());
    s.acceptor->non_blocking(true, ec);
  }
  s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake < 0) throw OptionError(std::string("cannot serve Roughtime: eventfd: ") + std::strerror(errno));
  // The first delegation before the first request: its expiry is in /metrics from the start.
  s.RenewDelegation();
}

RoughtimeServer::~RoughtimeServer() { Stop(); }

std::string RoughtimeServer::address() const { return state_->address; }

void RoughtimeServer::Start() {
  State& s = *state_;
  // The stop signals are the HTTP side's to take: these threads never get them.
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  s.udpThread = std::thread([&s] { s.ServeUdp(); });
  if (s.acceptor) {
    s.Accept();
    s.tcpThread = std::thread([&s] { s.io.run(); });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void RoughtimeServer::Stop() {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  std::uint64_t one = 1;
  if (s.wake >= 0 && write(s.wake, &one, sizeof one) < 0) {
    // An eventfd write fails only at its counter's limit, which one write never reaches.
  }
  if (s.udpThread.joinable()) s.udpThread.join();
  s.io.stop();
  if (s.tcpThread.joinable()) s.tcpThread.join();
}
