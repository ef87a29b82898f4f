// roughtime_load: UDP load on a Roughtime server, a window of requests kept in
// flight from one socket (sendmmsg/recvmmsg), for bench/roughtime-load.sh.
//
//   roughtime_load HOST:PORT SECONDS OUTSTANDING BASE64KEY
//
// Prints "answers N seconds S valid V of W checked" at the end: N answers
// received, one answer in every 256 checked against the key.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "roughtime/roughtime.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: roughtime_load HOST:PORT SECONDS OUTSTANDING BASE64KEY\n");
    return 2;
  }
  std::string address = argv[1];
  // The port is what follows the last colon, and everything before it is handed to getaddrinfo as
  // the host.
  auto colon = address.rfind(':');
  const double seconds = std::atof(argv[2]);
  const std::size_t outstanding = static_cast<std::size_t>(std::atoi(argv[3]));
  auto key = roughtime::DecodeBase64(argv[4]);
  // The key must decode to exactly 32 bytes, and a window of 0 would never send anything.
  if (colon == std::string::npos || !key || key->size() != 32 || outstanding == 0) return 2;
  roughtime::PublicKey publicKey{};
  std::memcpy(publicKey.data(), key->data(), 32);

  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Only the first address found is used, and connect fixes it as the only peer of the socket.
  if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) return 2;
  int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) return 2;
  freeaddrinfo(found);
  // The 16 MiB receive buffer keeps answers from being dropped while a burst is being sent.
  // SO_RCVBUFFORCE may go past the system maximum but needs privilege, and the plain SO_RCVBUF
  // fallback stays capped by that maximum.
  int size = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  // Requests made once; each slot is sent again when its answer came (or was lost).
  constexpr std::size_t Kinds = 1024;
  std::vector<roughtime::Bytes> requests;
  // Request i carries i in the first sizeof(size_t) bytes of its nonce, and the rest of the nonce
  // is zero. An answer's nonce can therefore be read back into the index of the request it
  // answers.
  for (std::size_t i = 0; i < Kinds; ++i) {
    roughtime::Nonce nonce{};
    std::memcpy(nonce.data(), &i, sizeof i);
    requests.push_back(roughtime::BuildRequest(nonce, publicKey));
  }
  constexpr std::size_t Burst = 64;
  std::vector<iovec> out(Burst), in(Burst);
  std::vector<mmsghdr> sent(Burst), received(Burst);
  std::vector<std::uint8_t> buffers(Burst * 2048);

  std::size_t inFlight = 0, next = 0;
  std::uint64_t answers = 0, checked = 0, valid = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto lastAnswer = start;
  while (std::chrono::steady_clock::now() < end) {
    // Refill the window.
    while (inFlight < outstanding) {
      // The window is refilled in bursts of at most 64. For example, with outstanding 100 and
      // nothing in flight, the first burst is 64 and the second is 36.
      std::size_t n = std::min(Burst, outstanding - inFlight);
      for (std::size_t i = 0; i < n; ++i) {
        // next keeps counting up, so the sends cycle through the 1024 prepared requests.
        const roughtime::Bytes& r = requests[(next + i) % Kinds];
        out[i] = {const_cast<std::uint8_t*>(r.data()), r.size()};
        sent[i] = {};
        sent[i].msg_hdr.msg_iov = &out[i];
        sent[i].msg_hdr.msg_iovlen = 1;
      }
      int k = sendmmsg(fd, sent.data(), static_cast<unsigned>(n), 0);
      // A full send buffer or an error stops the refill, and the loop goes on to wait for answers.
      if (k <= 0) break;
      inFlight += static_cast<std::size_t>(k);
      next += static_cast<std::size_t>(k);
    }
    pollfd p{fd, POLLIN, 0};
    // poll waits at most 5 ms, so the end time and the loss rule are checked often.
    if (poll(&p, 1, 5) <= 0) {
      // Nothing for a while: the ones in flight are taken as lost.
      if (std::chrono::steady_clock::now() - lastAnswer > std::chrono::milliseconds(200)) inFlight = 0;
      continue;
    }
    // The 64 headers are rebuilt before each call, and each one points at its own 2048-byte
    // stretch of buffers.
    for (std::size_t i = 0; i < Burst; ++i) {
      in[i] = {buffers.data() + i * 2048, 2048};
      received[i] = {};
      received[i].msg_hdr.msg_iov = &in[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
    int k = recvmmsg(fd, received.data(), Burst, MSG_DONTWAIT, nullptr);
    if (k <= 0) continue;
    lastAnswer = std::chrono::steady_clock::now();
    for (int i = 0; i < k; ++i) {
      // Only answers numbered 0, 256, 512 and so on are checked, so the cost of checking stays
      // small beside the load.
      if (answers++ % 256 != 0) continue;
      // Which request it answers: its nonce.
      roughtime::ByteView answer(buffers.data() + i * 2048, received[i].msg_len);
      auto message = roughtime::UnwrapPacket(answer);
      auto parsed = message ? roughtime::Message::Parse(*message) : std::nullopt;
      auto nonce = parsed ? parsed->Find(roughtime::TagNONC) : std::nullopt;
      ++checked;
      if (!nonce || nonce->size() != 32) continue;
      std::size_t which = 0;
      std::memcpy(&which, nonce->data(), sizeof which);
      // A nonce whose index is 1024 or more counts as checked but not as valid.
      if (which < Kinds && roughtime::CheckResponse(answer, requests[which], publicKey).time) ++valid;
    }
    // The min keeps inFlight from wrapping below zero when answers arrive after the 200 ms rule
    // has set it to 0.
    inFlight -= std::min(inFlight, static_cast<std::size_t>(k));
  }
  // took runs to the moment the loop ended, so it may be slightly longer than the seconds asked
  // for.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("answers %llu seconds %.2f valid %llu of %llu checked\n", static_cast<unsigned long long>(answers), took,
              static_cast<unsigned long long>(valid), static_cast<unsigned long long>(checked));
  return 0;
}
