// roughtime_query: one Roughtime request to a server, its answer checked with
// the rules a client applies, for the shell tests of the deployed server.
//
//   roughtime_query udp|tcp HOST:PORT BASE64KEY [SECONDS]
//
// Prints "valid midpoint M radius R version V" and exits 0 for a valid answer
// within SECONDS (default 10); exits 1 with the reason otherwise.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "roughtime/roughtime.h"

namespace {

// Prints the reason to standard error after the program's name and returns 1, so main can return
// it as its exit status.
int Fail(const std::string& why) {
  std::fprintf(stderr, "roughtime_query: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode must be exactly udp or tcp, and HOST:PORT and the key must both be given; SECONDS may
  // be left out.
  if (argc < 4 || (std::strcmp(argv[1], "udp") != 0 && std::strcmp(argv[1], "tcp") != 0))
    return Fail("usage: roughtime_query udp|tcp HOST:PORT BASE64KEY [SECONDS]");
  const bool udp = std::strcmp(argv[1], "udp") == 0;
  std::string address = argv[2];
  // The last colon splits off the port, so a bracketed IPv6 literal keeps its own colons. The
  // brackets are then dropped for getaddrinfo, so '[::1]' becomes '::1'.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("no port in " + address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto key = roughtime::DecodeBase64(argv[3]);
  if (!key || key->size() != 32) return Fail("the key is not 32 bytes of base64");
  roughtime::PublicKey publicKey{};
  std::memcpy(publicKey.data(), key->data(), 32);
  // The wait in milliseconds: '3' gives 3000. Text that atoi cannot read gives 0, so the receive
  // loop never runs and the query fails with no answer.
  const int limitMs = (argc > 4 ? std::atoi(argv[4]) : 10) * 1000;

  addrinfo hints{};
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first address getaddrinfo returns is tried.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return Fail("cannot resolve " + address);
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) return Fail("cannot connect to " + address);
  freeaddrinfo(found);

  roughtime::Nonce nonce{};
  if (getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) return Fail("no random nonce");
  const roughtime::Bytes request = roughtime::BuildRequest(nonce, publicKey);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return Fail("cannot send");

  roughtime::Bytes answer;
  // Over UDP, one datagram of up to 64 KiB is the whole answer. Over TCP, the header is read first
  // and then the size it declares. Each recv asks for no more than is still wanted, so nothing
  // after the packet is taken.
  std::size_t want = udp ? 65536 : roughtime::PacketHeaderSize;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 50 ms steps lets the deadline be checked even while nothing arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buf[65536];
    ssize_t n = recv(fd, buf, udp ? sizeof buf : std::min(sizeof buf, want - answer.size()), 0);
    if (n <= 0) return Fail("the connection was closed without an answer");
    answer.insert(answer.end(), buf, buf + n);
    if (udp) break;
    if (answer.size() == roughtime::PacketHeaderSize) {
      auto size = roughtime::PacketSizeFromHeader(answer);
      if (!size || *size == 0) return Fail("not a Roughtime packet");
      want = *size;
    }
    if (answer.size() == want) break;
  }
  close(fd);
  // A TCP answer cut short of its declared size counts as no answer rather than going to
  // CheckResponse.
  if (answer.empty() || (!udp && answer.size() != want)) return Fail("no answer from " + address);
  roughtime::ResponseCheck check = roughtime::CheckResponse(answer, request, publicKey);
  // The fault is printed as its number.
  if (!check.time) return Fail("invalid answer (fault " + std::to_string(static_cast<int>(check.fault)) + ")");
  std::printf("valid midpoint %llu radius %u version %u\n", static_cast<unsigned long long>(check.time->midpoint),
              check.time->radius, check.time->version);
  return 0;
}
