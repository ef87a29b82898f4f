// SHA-512 and Ed25519 verification from OpenSSL (libcrypto), which libcurl and
// the server already use.
#include <openssl/evp.h>

#include <memory>

#include "roughtime/crypto.h"

namespace roughtime {

namespace {

// SHA-512 fetched once (an implicit fetch on every digest costs a lookup), and
// one digest context per thread, reused: a server hashes every request it batches.
const EVP_MD* Sha512Method() {
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return method;
}

EVP_MD_CTX* ThreadDigestContext() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx.get();
}

}  // namespace

std::array<std::uint8_t, 64> Sha512(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::array<std::uint8_t, 64> digest{};
  EVP_MD_CTX* ctx = ThreadDigestContext();
  const EVP_MD* method = Sha512Method();
  unsigned int length = 0;
  bool ok = ctx && method && EVP_DigestInit_ex(ctx, method, nullptr) == 1;
  for (const auto& part : parts) {
    if (ok && !part.empty()) ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1 && length == digest.size();
  // A digest that could not be made matches nothing: every check that uses it fails.
  if (!ok) digest.fill(0xff);
  return digest;
}

bool VerifyEd25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace roughtime
