// The Roughtime transport on POSIX: random bytes from getrandom(2), one
// datagram over connected UDP sockets, or one packet over a TCP connection,
// everything within the caller's deadline. What comes back is handed on as it
// came; its checks are the caller's.
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "timeservice/roughtimecheck.h"

namespace {

using Clock = std::chrono::steady_clock;

// At most this many of a name's addresses are tried (IPv6 and IPv4 of one host).
constexpr std::size_t MaxAddresses = 4;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

// The host without the brackets of an IPv6 literal.
std::string HostName(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The server's addresses, looked up within the step's deadline.
AddressList Resolve(const roughtime::ServerEntry& server, int socketType, Clock::time_point deadline) {
  return WithinDeadline<AddressList>(
      [host = HostName(server.host), port = server.port, socketType] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = socketType;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return AddressList();
        return AddressList(list);
      },
      deadline);
}

// Milliseconds left until deadline, for epoll_wait: 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Rounded up, so that a wait never ends just before the deadline and spins.
  return static_cast<int>(left + 1);
}

// The descriptors waited on, through epoll. (Not poll: a program built with
// _FORTIFY_SOURCE whose only fortifiable calls are proved safe, and so left
// unchecked, reads to the package checks as one built without it.)
class Waiter {
 public:
  Waiter() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  bool Add(int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    return epoll_.Get() >= 0 && epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &e) == 0;
  }
  // The descriptors that became ready before deadline; none once it passed
  // (or when the wait failed for good).
  std::vector<int> Wait(Clock::time_point deadline) {
    epoll_event ready[MaxAddresses];
    for (;;) {
      const int wait = MillisecondsLeft(deadline);
      if (wait == 0 || epoll_.Get() < 0) return {};
      const int n = epoll_wait(epoll_.Get(), ready, static_cast<int>(MaxAddresses), wait);
      if (n > 0) {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) fds.push_back(ready[i].data.fd);
        return fds;
      }
      if (n < 0 && errno != EINTR) return {};
    }
  }

 private:
  Descriptor epoll_;
};

// Waits for events on fd until deadline; false when the deadline passed first.
bool WaitFor(int fd, std::uint32_t events, Clock::time_point deadline) {
  Waiter waiter;
  return waiter.Add(fd, events) && !waiter.Wait(deadline).empty();
}

// recv(2) through recvmsg, for the same reason as the Waiter.
ssize_t Receive(int fd, void* into, std::size_t size, int flags) {
  iovec part{into, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // With MSG_TRUNC on a datagram socket, the datagram's whole length, as recv gives it.
  return recvmsg(fd, &message, flags);
}

class PosixRoughtimeTransport : public RoughtimeTransport {
 public:
  bool FillRandom(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<roughtime::Bytes> OverUdp(const roughtime::ServerEntry& server, roughtime::ByteView request,
                                          std::chrono::milliseconds wait) override {
    const Clock::time_point deadline = Clock::now() + wait;
    const AddressList addresses = Resolve(server, SOCK_DGRAM, deadline);
    if (!addresses) return std::nullopt;

    // The request goes to each of the name's addresses at once, each from a
    // socket connected to it, so that only datagrams from that address come in.
    std::vector<Descriptor> sockets;
    for (const addrinfo* a = addresses.get(); a && sockets.size() < MaxAddresses; a = a->ai_next) {
      Descriptor s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
      if (s.Get() < 0) continue;
      if (connect(s.Get(), a->ai_addr, a->ai_addrlen) != 0) continue;
      if (send(s.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        continue;
      }
      sockets.push_back(std::move(s));
    }
    if (sockets.empty()) return std::nullopt;

    roughtime::Bytes buffer(roughtime::MaxPacketSize);
    Waiter waiter;
    for (const Descriptor& s : sockets) {
      if (!waiter.Add(s.Get(), EPOLLIN)) return std::nullopt;
    }
    for (;;) {
      const std::vector<int> ready = waiter.Wait(deadline);
      if (ready.empty()) return std::nullopt;
      for (const int fd : ready) {
        // An ICMP error (port unreachable) is read here as ECONNREFUSED and
        // ignored: it is unauthenticated, and the deadline still stands.
        const ssize_t got = Receive(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0) continue;
        // A datagram larger than any packet is kept cut: it fails its checks.
        buffer.resize(std::min(static_cast<std::size_t>(got), buffer.size()));
        return buffer;
      }
    }
  }

  std::optional<roughtime::Bytes> OverTcp(const roughtime::ServerEntry& server, roughtime::ByteView request,
                                          std::chrono::milliseconds wait) override {
    const Clock::time_point deadline = Clock::now() + wait;
    const AddressList addresses = Resolve(server, SOCK_STREAM, deadline);
    if (!addresses) return std::nullopt;
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
      if (Clock::now() >= deadline) return std::nullopt;
      Descriptor s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
      if (s.Get() < 0) continue;
      if (!Connect(s.Get(), a, deadline)) continue;
      return Exchange(s.Get(), request, deadline);
    }
    return std::nullopt;
  }

 private:
  static bool Connect(int fd, const addrinfo* a, Clock::time_point deadline) {
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!WaitFor(fd, EPOLLOUT, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

  // Writes the request, then reads one packet (ReadOnePacket).
  static std::optional<roughtime::Bytes> Exchange(int fd, roughtime::ByteView request, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < request.size()) {
      const ssize_t n = send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!WaitFor(fd, EPOLLOUT, deadline)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }

    return ReadOnePacket([fd, deadline](std::span<std::uint8_t> into) -> long {
      for (;;) {
        const ssize_t n = Receive(fd, into.data(), into.size(), 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return static_cast<long>(StreamRead::Failed);
        if (!WaitFor(fd, EPOLLIN, deadline)) return static_cast<long>(StreamRead::TimedOut);
      }
    });
  }
};

}  // namespace

std::unique_ptr<RoughtimeTransport> MakeSystemRoughtimeTransport() {
  return std::make_unique<PosixRoughtimeTransport>();
}
