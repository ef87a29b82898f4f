// RenderDateTime with the pattern and the value taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "clock/datetime.h"

// The first 8 bytes become a double, so any bit pattern including NaN and infinity is tried, and
// the remaining bytes are the pattern. Whatever the pattern, the rendered text must stay within
// 256 bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  const std::string_view pattern(reinterpret_cast<const char*>(data + sizeof value), size - sizeof value);
  static const DateTimeSettings settings = DefaultDateTimeSettings();
  const std::string text = RenderDateTime(pattern, value, settings);
  if (text.size() > 256) __builtin_trap();
  return 0;
}
