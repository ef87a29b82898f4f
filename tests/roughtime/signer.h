// Ed25519 keys and signatures for the tests (OpenSSL): what a Roughtime server
// does, so that the checks can be driven with answers right in every part but one.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "roughtime/roughtime.h"

namespace testsigner {

class Key {
 public:
  Key() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      throw std::runtime_error("ed25519 keygen");
    }
    key_.reset(raw, EVP_PKEY_free);
  }
  roughtime::PublicKey Public() const {
    roughtime::PublicKey pk{};
    std::size_t length = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &length);
    return pk;
  }
  roughtime::Signature Sign(std::string_view context, roughtime::ByteView data) const {
    roughtime::Bytes message(context.begin(), context.end());
    message.insert(message.end(), data.begin(), data.end());
    roughtime::Signature sig{};
    std::size_t length = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &length, message.data(), message.size()) != 1) {
      throw std::runtime_error("ed25519 sign");
    }
    return sig;
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;  // copies of a Key sign alike
};

}  // namespace testsigner
