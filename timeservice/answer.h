// Reading the time service's answer: its lines, the whole number of line 2, the
// date-time of line 1, and the notice of line 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock/datetime.h"

// Splits the answer's bytes into lines: a line ends at LF or CR LF; a lone CR is
// dropped; 0x1A ends the file; a last line without a line end is read whole.
class AnswerLineReader {
 public:
  explicit AnswerLineReader(std::string_view bytes);
  bool AtEnd() const;
  // The next line without its end. Call only when !AtEnd().
  std::string ReadLine();

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Line 2's whole number; nullopt when the text is not one.
std::optional<std::int32_t> ReadWholeNumber(std::string_view text);

// Line 1, read with the service's own fixed format ("-" between the date fields,
// year first, ":" between the time fields, "." before milliseconds); the other
// settings come from `settings`. Throws DateTimeReadError.
TDateTime ReadServiceTime(std::string_view line, const DateTimeSettings& settings);

// Line 1's bytes as UTF-8 for ReadServiceTime (ServiceTimeLineToUtf8).
std::string ServiceTimeText(std::string_view bytes);

// Line 3's bytes (system code page) as UTF-8 for showing.
std::string NoticeText(std::string_view bytes);
