// A Roughtime peer for tests: it answers what a test tells it to, truthful or
// hostile, over UDP and TCP on one loopback port, and records the nonces it
// was sent. Signs with OpenSSL. Also the program roughtime-test-peer
// (roughtime_peer_main.cpp) for the shell tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "roughtime/roughtime.h"

enum class PeerMode {
  Truthful,          // a valid answer with the real time
  WrongDelegationKey,  // DELE signed by a long-term key other than the one published
  WrongResponseKey,  // SREP signed by a key other than the delegated one
  ForeignNonce,      // the answer to another request's nonce
  StaleDelegation,   // a delegation that ended before MIDP
  FutureDelegation,  // a delegation that begins after MIDP
  Garbage,           // bytes that are no packet at all
  TcpOnly,           // valid answers over TCP; UDP datagrams are dropped
  Silent,            // never answers (UDP dropped, TCP connections never read)
};

// "truthful", "wrong-delegation-key", ... (as the program's --mode takes them).
std::optional<PeerMode> PeerModeNamed(const std::string& name);

class RoughtimePeer {
 public:
  // shift: seconds added to MIDP (and its delegation) in every answer.
  explicit RoughtimePeer(PeerMode mode, std::int64_t shift = 0);
  ~RoughtimePeer();
  RoughtimePeer(const RoughtimePeer&) = delete;
  RoughtimePeer& operator=(const RoughtimePeer&) = delete;

  // Listens on host (an IPv4 or IPv6 literal) at port, UDP and TCP; port 0
  // takes a free one for both. The port listened on; nothing when it cannot.
  std::optional<std::uint16_t> Start(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
  void Stop();

  const roughtime::PublicKey& PublicKey() const { return publicKey_; }
  // "host:port=BASE64KEY" for the list the program takes.
  std::string ListEntry() const;
  // The answer to one request packet, as this peer's mode has it (nothing for
  // a request it does not answer); what the sockets send.
  std::optional<roughtime::Bytes> Answer(roughtime::ByteView request);
  // The nonces of the requests received, in order.
  std::vector<roughtime::Nonce> NoncesSeen() const;

 private:
  struct Keys;
  void Serve();
  void ServeConnection(int fd);

  PeerMode mode_;
  std::int64_t shift_;
  std::unique_ptr<Keys> keys_;
  roughtime::PublicKey publicKey_{};
  std::string host_;
  std::uint16_t port_ = 0;
  int udp_ = -1, tcp_ = -1, wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<roughtime::Nonce> nonces_;
};
