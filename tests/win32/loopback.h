// What the Windows tests that speak over loopback share: Winsock for a test's
// life, loopback addresses and ports, a port that refuses connections, and the
// real timesync-server that with-server.sh started with what a fetch from it
// stores.
#pragma once

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "clock/clockstate.h"

class WinsockUser {
 public:
  WinsockUser() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  }
  ~WinsockUser() { ::WSACleanup(); }
  WinsockUser(const WinsockUser&) = delete;
  WinsockUser& operator=(const WinsockUser&) = delete;
};

// The loopback address at `port` (0: a free port of the system's choosing, to bind to).
inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  return address;
}

// The port a socket is bound to.
inline int PortOf(SOCKET s) {
  sockaddr_in address{};
  int length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

inline std::string LoopbackUrl(int port, const char* path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A loopback port bound and never listened on: a connection to it is refused
// for as long as this is held (nothing else can take the port meanwhile).
class RefusingPort {
 public:
  RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    const sockaddr_in address = LoopbackAddress(0);
    ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    port_ = PortOf(socket_);
  }
  ~RefusingPort() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  SOCKET socket_;
  int port_ = 0;
};

// The port of the timesync-server that with-server.sh started
// (TIMESYNC_SERVER_PORT); 0 when there is none.
inline int TimeServerPort() {
  const char* port = std::getenv("TIMESYNC_SERVER_PORT");
  return port ? std::atoi(port) : 0;
}

// What a fetch from that server stored: a service time, this machine's local
// time (the server runs with --zone local) within 5 s.
inline void ExpectTheServiceTimeOfThisMachine() {
  const TDateTime stored = ReadServerTime();
  ASSERT_NE(stored, NotFetchedTime);
  EXPECT_LT(std::abs(stored - CurrentLocalTime()) * 86400.0, 5.0);
}
