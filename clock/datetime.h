// Date-time values and their rules: adding seconds, splitting into fields,
// rendering with a pattern, reading text back, and the date-time settings taken
// from the user's locale.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Whole days since 1899-12-30 plus the fraction of the day; local time.
using TDateTime = double;

// 1998-01-01 00:00:01: no service time has arrived yet. Compared by exact equality.
inline constexpr TDateTime NotFetchedTime = 35796.0 + 1000.0 / 86400000.0;

inline constexpr std::int64_t MillisecondsPerDay = 86'400'000;

// (t * 86400 + n) / 86400 with at least 64 bits of mantissa.
TDateTime AddSeconds(TDateTime t, std::int64_t n);

struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

struct ClockTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  friend bool operator==(const ClockTime&, const ClockTime&) = default;
};

// Milliseconds rounded to nearest (ties to even); a day before 0001-01-01 gives 0,0,0.
CalendarDate SplitDate(TDateTime value);
ClockTime SplitTime(TDateTime value);

// The value of a valid date at a time of day (for a negative day count the
// time is subtracted). The fields are not checked; callers pass valid ones.
TDateTime ComposeDateTime(const CalendarDate& date, const ClockTime& time);

struct DateTimeSettings {
  std::string dateSeparator;
  std::string shortDateFormat;
  std::string timeSeparator;
  std::string decimalSeparator;
  std::string amWord;
  std::string pmWord;
  std::string longTimeFormat;
  std::string shortTimeFormat;
  std::string longDateFormat;
  std::array<std::string, 12> shortMonthNames;  // [0] is January
  std::array<std::string, 12> longMonthNames;
  std::array<std::string, 7> shortDayNames;  // [0] is Sunday
  std::array<std::string, 7> longDayNames;
  int centuryWindow = 50;
  // The desktop's 8-bit code page is a double-byte one (Chinese, Japanese,
  // Korean): date text there may carry the day's name after the date.
  bool doubleByteDesktop = false;
};

DateTimeSettings DefaultDateTimeSettings();

// What a locale answers when asked; an empty field is "no answer". All text UTF-8.
struct LocaleAnswers {
  std::optional<std::string> dateSeparator;
  std::optional<std::string> shortDateFormat;
  std::optional<std::string> timeSeparator;
  std::optional<std::string> decimalSeparator;
  std::optional<std::string> amWord;
  std::optional<std::string> pmWord;
  std::optional<std::string> longDateFormat;
  std::optional<bool> twelveHour;
  std::optional<bool> designatorFirst;
  std::optional<bool> leadingZeroInHours;
  std::optional<std::array<std::string, 12>> shortMonthNames;
  std::optional<std::array<std::string, 12>> longMonthNames;
  std::optional<std::array<std::string, 7>> shortDayNames;
  std::optional<std::array<std::string, 7>> longDayNames;
  bool chineseJapaneseOrKorean = false;
  bool eraCalendar = false;
  bool doubleByteDesktop = false;
};

// Applies the settings rules (one-byte separators, "g"/"G" removed on CJK
// locales, era-year rewrites, the built time formats) to a locale's answers.
DateTimeSettings SettingsFromLocale(const LocaleAnswers& answers);

// The process-wide current settings: a snapshot replaced whole, so a reader on
// another thread sees the old set or the new one, never a mix. Starts from the
// defaults.
std::shared_ptr<const DateTimeSettings> CurrentDateTimeSettings();
void ReplaceDateTimeSettings(DateTimeSettings settings);

// Renders value with pattern (an empty pattern renders as "c"); at most 256
// bytes, never splitting a UTF-8 character.
std::string RenderDateTime(std::string_view pattern, TDateTime value, const DateTimeSettings& settings);

// Date text (short date format) and time text (long time format).
std::string DateText(TDateTime value, const DateTimeSettings& settings);
std::string TimeText(TDateTime value, const DateTimeSettings& settings);

class DateTimeReadError : public std::runtime_error {
 public:
  explicit DateTimeReadError(std::string_view text);
};

// Reads date-time text by the settings; throws DateTimeReadError whose what() is
// "'<text>' is not a valid date and time".
TDateTime ReadDateTime(std::string_view text, const DateTimeSettings& settings);
TDateTime ReadDateTime(std::string_view text, const DateTimeSettings& settings, int currentYear);

// The computer's local date and time, to the millisecond.
TDateTime CurrentLocalTime();
