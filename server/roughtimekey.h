// The keys behind timesync-server's Roughtime answers: the long-term Ed25519
// key the operator keeps (read once, at the start, from a file only its owner
// may read) and the online key it delegates to, made in memory, whose
// delegation is renewed long before it runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "roughtime/roughtime.h"

struct evp_pkey_st;

namespace roughtimekey {

// An Ed25519 private key held by OpenSSL.
class Ed25519Key {
 public:
  Ed25519Key() = default;
  explicit Ed25519Key(evp_pkey_st* key);  // takes it over
  // A new key from the system's random source; throws std::runtime_error.
  static Ed25519Key Generate();

  const roughtime::PublicKey& publicKey() const { return public_; }
  // The signature of context || message (pure Ed25519).
  roughtime::Signature Sign(std::string_view context, roughtime::ByteView message) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  roughtime::PublicKey public_{};
};

// Reads the long-term key from a PEM file (as `openssl genpkey -algorithm
// ed25519` writes it). The file is opened once and checked through the open
// descriptor: a regular file, not readable or writable by group or others,
// of a sane size, holding an unencrypted Ed25519 private key. Throws
// OptionError with a message for the operator otherwise.
Ed25519Key LoadLongTermKey(const std::string& path);

// One delegation: the online key, the validity the long-term key signed for
// it, and the CERT that carries that signature. Never changed once made.
struct DelegatedKey {
  Ed25519Key online;
  roughtime::Delegation delegation;
  roughtime::Bytes cert;
};

// Hands out the delegation an answer signed at a moment is covered by. A
// delegation is valid from an hour before it was made, for `validity`; one
// that has spent half of that, or does not cover the moment asked about (a
// clock stepped back or forward), is replaced by a new one with a new key.
class Delegator {
 public:
  explicit Delegator(Ed25519Key longTerm, std::chrono::seconds validity = std::chrono::hours(24),
                     std::chrono::seconds backdate = std::chrono::hours(1));

  // Safe from any thread. `midpoint` is inside the returned delegation's MINT..MAXT.
  std::shared_ptr<const DelegatedKey> For(std::uint64_t midpoint);
  // The MAXT of the current delegation (0 before the first).
  std::uint64_t Expiry() const;
  const roughtime::PublicKey& longTermPublicKey() const { return longTerm_.publicKey(); }

 private:
  std::shared_ptr<const DelegatedKey> Make(std::uint64_t now) const;

  const Ed25519Key longTerm_;
  const std::uint64_t validity_;
  const std::uint64_t backdate_;
  mutable std::mutex mutex_;
  std::shared_ptr<const DelegatedKey> current_;
};

}  // namespace roughtimekey
