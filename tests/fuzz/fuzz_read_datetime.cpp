// ReadDateTime with settings drawn from the input: the first bytes choose the
// separators, the short date format's field order and the AM/PM words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clock/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const char* const separators[] = {"-", "/", ".", ":", " ", "", "年", "x"};
  static const char* const formats[] = {"yyyy-mm-dd", "m/d/yy", "dd.mm.yyyy", "yyyy/M/d", "ddd, d mmm", "'x'", "", "ee/mm/dd"};
  DateTimeSettings settings = DefaultDateTimeSettings();
  settings.dateSeparator = separators[data[0] & 7];
  settings.timeSeparator = separators[(data[0] >> 3) & 7];
  settings.decimalSeparator = separators[data[1] & 7];
  settings.shortDateFormat = formats[(data[1] >> 3) & 7];
  if (data[2] & 1) {
    settings.amWord = "上午";
    settings.pmWord = "下午";
  }
  if (data[2] & 2) settings.amWord.clear();
  const int currentYear = 1 + (data[3] * 37) % 9999;
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  try {
    const TDateTime value = ReadDateTime(text, settings, currentYear);
    // Whatever reads must render and split without trouble.
    (void)SplitDate(value);
    (void)SplitTime(value);
    (void)RenderDateTime("c", value, settings);
  } catch (const DateTimeReadError&) {
  }
  return 0;
}
