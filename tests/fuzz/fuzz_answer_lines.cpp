// The answer's line reader and the whole-number reader of line 2.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "timeservice/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  AnswerLineReader reader(bytes);
  std::size_t total = 0;
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    total += line.size();
    if (total > bytes.size()) __builtin_trap();  // lines never hold more than the file
    (void)ReadWholeNumber(line);
  }
  (void)ReadWholeNumber(bytes);
  (void)NoticeText(bytes);
  return 0;
}
