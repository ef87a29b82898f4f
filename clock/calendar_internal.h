// Small calendar helpers shared by the date-time sources of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "clock/datetime.h"

namespace calendar {

// A value split into a whole day count and the milliseconds of that day, by
// the rounding rules of SplitDate/SplitTime. Nothing for values that are not
// finite or lie far outside any calendar.
struct DayAndMilliseconds {
  std::int64_t days = 0;
  std::int64_t msOfDay = 0;
};
std::optional<DayAndMilliseconds> SplitDayAndMilliseconds(TDateTime value);

// The value of a day count and the milliseconds into that day: the fraction
// counts away from day 0, so that days before 1899-12-30 keep their time of day.
TDateTime FromDayAndMilliseconds(std::int64_t days, std::int64_t msOfDay);

// The day count (days since 1899-12-30) of a calendar date; the date must be valid.
std::int64_t DayNumber(int year, int month, int day);

// True for year 1-9999, month 1-12 and a day within that month.
bool IsValidDate(int year, int month, int day);

// 0 is Sunday.
int DayOfWeek(std::int64_t days);

// The ASCII upper case of c; every other byte is itself (the texts are UTF-8,
// and no locale decides what a letter is).
constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// text holds prefix at position at, ASCII letters compared without regard to case.
constexpr bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at > text.size() || text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (UpperAscii(text[at + i]) != UpperAscii(prefix[i])) return false;
  }
  return true;
}

// Patterns and formats quote literal text as '...' or "...". For a quote at
// position at: where the quoted stretch's text ends (its closing quote, or the
// end of the text for an unclosed one) and where the pattern goes on after it.
constexpr bool IsQuote(char c) { return c == '\'' || c == '"'; }
struct QuotedStretch {
  std::size_t textEnd = 0;
  std::size_t next = 0;
};
constexpr QuotedStretch SkipQuotedStretch(std::string_view text, std::size_t at) {
  const std::size_t close = text.find(text[at], at + 1);
  if (close == std::string_view::npos) return {text.size(), text.size()};
  return {close, close + 1};
}

}  // namespace calendar
