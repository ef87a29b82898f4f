// The crypto Roughtime needs, from a well-kept library of each platform:
// roughtime/crypto_openssl.cpp (Linux) and roughtime/crypto_gcrypt.cpp
// (Windows, libgcrypt linked statically).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace roughtime {

// SHA-512 over the parts, one after another.
std::array<std::uint8_t, 64> Sha512(std::initializer_list<std::span<const std::uint8_t>> parts);

// Whether signature is key's Ed25519 signature of message (RFC 8032, pure).
bool VerifyEd25519(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature);

}  // namespace roughtime
