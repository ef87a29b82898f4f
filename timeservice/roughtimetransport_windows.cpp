// The Roughtime transport on Windows: random bytes from BCryptGenRandom (the
// system's preferred generator), one datagram over connected Winsock UDP
// sockets, or one packet over a TCP connection, every step within the caller's
// deadline. What comes back is handed on as it came; its checks are the caller's.
//
// ws2_32 is one of the system's known DLLs (the loader takes it from System32
// alone) and is imported; bcrypt is not, so it is loaded from System32 at run
// time, never imported, and no bcrypt.dll beside the program is ever loaded.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "timeservice/roughtimecheck.h"

namespace {

using Clock = std::chrono::steady_clock;

// At most this many of a name's addresses are tried (IPv6 and IPv4 of one host).
constexpr std::size_t MaxAddresses = 4;

// Winsock for the life of the process, started once by the first transport
// from whichever thread comes first; false when it cannot be.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

template <typename Function>
Function Resolve(HMODULE module, const char* name) {
  // Through the generic function pointer type, as GetProcAddress's FARPROC
  // cannot be cast to a specific one directly without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// BCryptGenRandom from System32's bcrypt, loaded once and kept; nothing when
// it cannot be loaded.
using GenRandomFunction = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
GenRandomFunction BCryptGenRandomFunction() {
  static const GenRandomFunction function = []() -> GenRandomFunction {
    HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    return Resolve<GenRandomFunction>(module, "BCryptGenRandom");
  }();
  return function;
}

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  Socket(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET Get() const { return s_; }

 private:
  SOCKET s_;
};

// A socket of the address's kind, not inherited by any process this one
// starts (the clock step), in non-blocking mode.
Socket OpenSocket(const addrinfo* a) {
  Socket s(::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.Get() == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Windows 7 before SP1 knows no WSA_FLAG_NO_HANDLE_INHERIT: the handle is
    // made not inheritable after the fact.
    Socket plain(::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (plain.Get() == INVALID_SOCKET ||
        !::SetHandleInformation(reinterpret_cast<HANDLE>(plain.Get()), HANDLE_FLAG_INHERIT, 0)) {
      return Socket();
    }
    s = std::move(plain);
  }
  if (s.Get() == INVALID_SOCKET) return Socket();
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.Get(), FIONBIO, &nonBlocking) != 0) return Socket();
  return s;
}

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

// The host without the brackets of an IPv6 literal.
std::string HostName(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The server's addresses, looked up within the step's deadline.
AddressList ResolveServer(const roughtime::ServerEntry& server, int socketType, int protocol,
                          Clock::time_point deadline) {
  return WithinDeadline<AddressList>(
      [host = HostName(server.host), port = server.port, socketType, protocol] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = socketType;
        hints.ai_protocol = protocol;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return AddressList();
        return AddressList(list);
      },
      deadline);
}

// The time left until deadline, for select: nothing once it has passed;
// rounded up to the millisecond, so that a wait never ends just before the
// deadline and spins.
std::optional<timeval> TimeLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  const long long rounded = left + 1;
  timeval t{};
  t.tv_sec = static_cast<long>(rounded / 1000);
  t.tv_usec = static_cast<long>((rounded % 1000) * 1000);
  return t;
}

enum class Readiness { Ready, Failed, TimedOut };

// Waits until s is readable (or, with forWriting, writable) or deadline. A
// connection that failed to be made is reported by select in the exception set.
Readiness WaitFor(SOCKET s, bool forWriting, Clock::time_point deadline) {
  for (;;) {
    std::optional<timeval> left = TimeLeft(deadline);
    if (!left) return Readiness::TimedOut;
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    const int n = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr,
                           forWriting ? &failed : nullptr, &*left);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return Readiness::Failed;
    }
    if (n == 0) continue;  // the deadline is checked again above
    if (forWriting && FD_ISSET(s, &failed)) return Readiness::Failed;
    if (FD_ISSET(s, &ready)) return Readiness::Ready;
  }
}

class WindowsRoughtimeTransport : public RoughtimeTransport {
 public:
  bool FillRandom(std::span<std::uint8_t> out) override {
    const GenRandomFunction genRandom = BCryptGenRandomFunction();
    if (!genRandom) return false;
    std::size_t done = 0;
    while (done < out.size()) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
      if (!BCRYPT_SUCCESS(genRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return false;
      }
      done += chunk;
    }
    return true;
  }

  std::optional<roughtime::Bytes> OverUdp(const roughtime::ServerEntry& server, roughtime::ByteView request,
                                          std::chrono::milliseconds wait) override {
    const Clock::time_point deadline = Clock::now() + wait;
    if (!WinsockReady() || request.size() > roughtime::MaxPacketSize) return std::nullopt;
    const AddressList addresses = ResolveServer(server, SOCK_DGRAM, IPPROTO_UDP, deadline);
    if (!addresses) return std::nullopt;

    // The request goes to each of the name's addresses at once, each from a
    // socket connected to it, so that only datagrams from that address come in.
    std::vector<Socket> sockets;
    for (const addrinfo* a = addresses.get(); a && sockets.size() < MaxAddresses; a = a->ai_next) {
      Socket s = OpenSocket(a);
      if (s.Get() == INVALID_SOCKET) continue;
      if (::connect(s.Get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) continue;
      const int size = static_cast<int>(request.size());
      if (::send(s.Get(), reinterpret_cast<const char*>(request.data()), size, 0) != size) continue;
      sockets.push_back(std::move(s));
    }
    if (sockets.empty()) return std::nullopt;

    roughtime::Bytes buffer(roughtime::MaxPacketSize);
    for (;;) {
      std::optional<timeval> left = TimeLeft(deadline);
      if (!left) return std::nullopt;
      fd_set readable;
      FD_ZERO(&readable);
      for (const Socket& s : sockets) FD_SET(s.Get(), &readable);
      const int n = ::select(0, &readable, nullptr, nullptr, &*left);
      if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) return std::nullopt;
      if (n <= 0) continue;
      for (const Socket& s : sockets) {
        if (!FD_ISSET(s.Get(), &readable)) continue;
        const int got = ::recv(s.Get(), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
        if (got >= 0) {
          buffer.resize(static_cast<std::size_t>(got));
          return buffer;
        }
        // A datagram larger than any packet is kept cut: it fails its checks.
        if (::WSAGetLastError() == WSAEMSGSIZE) return buffer;
        // An ICMP error (port unreachable) is read here as WSAECONNRESET and
        // ignored: it is unauthenticated, and the deadline still stands.
      }
    }
  }

  std::optional<roughtime::Bytes> OverTcp(const roughtime::ServerEntry& server, roughtime::ByteView request,
                                          std::chrono::milliseconds wait) override {
    const Clock::time_point deadline = Clock::now() + wait;
    if (!WinsockReady() || request.size() > roughtime::MaxPacketSize) return std::nullopt;
    const AddressList addresses = ResolveServer(server, SOCK_STREAM, IPPROTO_TCP, deadline);
    if (!addresses) return std::nullopt;
    std::size_t tried = 0;
    for (const addrinfo* a = addresses.get(); a && tried < MaxAddresses; a = a->ai_next, ++tried) {
      if (Clock::now() >= deadline) return std::nullopt;
      Socket s = OpenSocket(a);
      if (s.Get() == INVALID_SOCKET) continue;
      if (!Connect(s.Get(), a, deadline)) continue;
      return Exchange(s.Get(), request, deadline);
    }
    return std::nullopt;
  }

 private:
  static bool Connect(SOCKET s, const addrinfo* a, Clock::time_point deadline) {
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (WaitFor(s, true, deadline) != Readiness::Ready) return false;
    int error = 0;
    int length = sizeof error;
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
  }

  // Writes the request, then reads one packet (ReadOnePacket).
  static std::optional<roughtime::Bytes> Exchange(SOCKET s, roughtime::ByteView request, Clock::time_point deadline) {
    std::size_t written = 0;
    while (written < request.size()) {
      const int n = ::send(s, reinterpret_cast<const char*>(request.data() + written),
                           static_cast<int>(request.size() - written), 0);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        if (WaitFor(s, true, deadline) != Readiness::Ready) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }

    return ReadOnePacket([s, deadline](std::span<std::uint8_t> into) -> long {
      for (;;) {
        const int n = ::recv(s, reinterpret_cast<char*>(into.data()), static_cast<int>(into.size()), 0);
        if (n >= 0) return n;
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return static_cast<long>(StreamRead::Failed);
        if (WaitFor(s, false, deadline) != Readiness::Ready) return static_cast<long>(StreamRead::TimedOut);
      }
    });
  }
};

}  // namespace

std::unique_ptr<RoughtimeTransport> MakeSystemRoughtimeTransport() {
  return std::make_unique<WindowsRoughtimeTransport>();
}
