// A Roughtime packet from anyone: as a request a server reads, and as the
// answer to a request of ours. Neither may crash, read out of bounds, or take
// an answer that was not signed as valid.
#include <cstddef>
#include <cstdint>

#include "roughtime/roughtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const roughtime::ByteView bytes(data, size);
  (void)roughtime::Message::Parse(bytes);
  (void)roughtime::PacketSizeFromHeader(bytes);
  const roughtime::RequestReading request = roughtime::ReadRequest(bytes);
  if (request.request && request.request->nonce.size() != 32) __builtin_trap();

  // As an answer: the key is all zeros, for which nobody can sign, so no input
  // may ever pass.
  static const roughtime::Bytes ours = roughtime::BuildRequest(roughtime::Nonce{}, std::nullopt);
  const roughtime::ResponseCheck check = roughtime::CheckResponse(bytes, ours, roughtime::PublicKey{});
  if (check.time) __builtin_trap();
  return 0;
}
