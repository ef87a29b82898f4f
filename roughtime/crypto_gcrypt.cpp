// SHA-512 and Ed25519 verification on libgcrypt (the Windows build, linked
// statically into TimeSync.exe). The library is set up once, on first use, from
// whichever thread comes first: version check, no secure memory (we hold no
// secret), initialisation finished. Every call's result is checked; when the
// library cannot be set up or a call fails, no signature verifies and no
// digest matches (all 0xff, as on the OpenSSL side).
#include "roughtime/crypto.h"

#include <gcrypt.h>

#include <cstddef>
#include <vector>

namespace roughtime {
namespace {

// Whether libgcrypt is usable; set up on the first call, thread-safely (a
// function-local static is initialised once, other callers waiting for it).
bool CryptoReady() {
  static const bool ready = [] {
    // At least the version these headers describe.
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    if (gcry_control(GCRYCTL_DISABLE_SECMEM, 0) != 0) return false;
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0) != 0) return false;
    return gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0;
  }();
  return ready;
}

// An S-expression made by gcry_sexp_build, released with its owner.
class Sexp {
 public:
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(sexp_); }
  gcry_sexp_t* Out() { return &sexp_; }
  gcry_sexp_t Get() const { return sexp_; }

 private:
  gcry_sexp_t sexp_ = nullptr;
};

// The order of Ed25519's base point, L = 2^252 + 27742317777372353535851937790883648493,
// little-endian as S is written.
constexpr std::array<std::uint8_t, 32> GroupOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Whether S (the signature's second half) is below L, as RFC 8032 requires of
// a signature before its equation is checked. libgcrypt 1.10 reduces S modulo
// L instead, so without this S + L would verify as well as S (OpenSSL, on
// the Linux side, refuses it).
bool IsCanonicalScalar(std::span<const std::uint8_t, 32> s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != GroupOrder[i]) return s[i] < GroupOrder[i];
  }
  return false;  // S == L
}

// %b takes an int length and a pointer.
int LengthOf(std::span<const std::uint8_t> bytes) {
  return static_cast<int>(bytes.size());
}

}  // namespace

std::array<std::uint8_t, 64> Sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::array<std::uint8_t, 64> digest{};
  // A digest that could not be made matches nothing: every check that uses it fails.
  const auto failed = [&digest] {
    digest.fill(0xff);
    return digest;
  };
  if (!CryptoReady() || gcry_md_get_algo_dlen(GCRY_MD_SHA512) != digest.size()) return failed();
  std::vector<gcry_buffer_t> buffers;
  buffers.reserve(parts.size() + 1);
  for (const auto& part : parts) {
    if (part.empty()) continue;
    gcry_buffer_t buffer{};
    buffer.size = part.size();
    buffer.off = 0;
    buffer.len = part.size();
    // libgcrypt only reads the buffers it hashes.
    buffer.data = const_cast<std::uint8_t*>(part.data());
    buffers.push_back(buffer);
  }
  // Nothing to hash is one empty buffer at a valid address.
  static const std::uint8_t nothing = 0;
  if (buffers.empty()) {
    gcry_buffer_t empty{};
    empty.data = const_cast<std::uint8_t*>(&nothing);
    buffers.push_back(empty);
  }
  if (buffers.size() > 1024) return failed();
  if (gcry_md_hash_buffers(GCRY_MD_SHA512, 0, digest.data(), buffers.data(), static_cast<int>(buffers.size())) != 0) {
    return failed();
  }
  return digest;
}

bool VerifyEd25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature) {
  if (!CryptoReady()) return false;
  // A message is at most a packet; anything an int cannot count is refused.
  if (message.size() > static_cast<std::size_t>(1) << 30) return false;
  Sexp publicKey;
  if (gcry_sexp_build(publicKey.Out(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      LengthOf(key), key.data()) != 0) {
    return false;
  }
  // An empty message is given as a zero-length value at a valid address.
  static const std::uint8_t nothing = 0;
  Sexp data;
  if (gcry_sexp_build(data.Out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", LengthOf(message),
                      message.empty() ? &nothing : message.data()) != 0) {
    return false;
  }
  const auto r = signature.first<32>();
  const auto s = signature.last<32>();
  if (!IsCanonicalScalar(s)) return false;
  Sexp signatureValue;
  if (gcry_sexp_build(signatureValue.Out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", LengthOf(r), r.data(),
                      LengthOf(s), s.data()) != 0) {
    return false;
  }
  // 0 for a good signature; GPG_ERR_BAD_SIGNATURE or any other code is no.
  return gcry_pk_verify(signatureValue.Get(), data.Get(), publicKey.Get()) == 0;
}

}  // namespace roughtime
