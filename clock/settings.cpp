// The date-time settings: defaults, the rules that turn a locale's answers into
// settings, and the process-wide current set.
#include <mutex>
#include <utility>

#include "clock/calendar_internal.h"
#include "clock/datetime.h"

namespace {

// Builds DateTimeSettings from a locale's answers, falling back to English names and default
// separators and formats for any answer that is absent or unusable. It also keeps the process-wide
// current settings. Readers get a shared pointer under a lock, and ReplaceDateTimeSettings swaps
// in a new immutable set, so a set already handed out stays valid and unchanged.
const std::array<std::string, 12> EnglishShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<std::string, 12> EnglishLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
const std::array<std::string, 7> EnglishShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<std::string, 7> EnglishLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

// A separator is one byte; anything else counts as no answer.
std::string OneByteOr(const std::optional<std::string>& answer, const char* fallback) {
  // An empty or multi-byte answer such as ".." falls back, keeping separators to a single byte.
  if (answer && answer->size() == 1) return *answer;
  return fallback;
}

std::string TextOr(const std::optional<std::string>& answer, const char* fallback) {
  if (answer && !answer->empty()) return *answer;
  return fallback;
}

std::string WithoutEraLetters(std::string_view format) {
  std::string result;
  for (char c : format) {
    if (c != 'g' && c != 'G') result += c;
  }
  return result;
}

// On era calendars the year specifiers become era-year specifiers and a
// two-letter era name becomes the long one.
std::string WithEraYears(std::string_view format) {
  static constexpr std::pair<std::string_view, std::string_view> Rewrites[] = {
      {"gg", "ggg"}, {"yyyy", "eeee"}, {"yy", "ee"}, {"y", "e"}};
  std::string result;
  std::size_t i = 0;
  while (i < format.size()) {
    bool rewritten = false;
    for (const auto& [from, to] : Rewrites) {
      if (calendar::StartsWithIgnoringCase(format, i, from)) {
        result += to;
        i += from.size();
        rewritten = true;
        break;
      }
    }
    if (!rewritten) result += format[i++];
  }
  return result;
}

// CJK locales lose their era letters; era-calendar locales keep them and get
// era years instead (the two rules never apply together: removing "g" first
// would leave the "gg" rewrite nothing to work on).
std::string DateFormatFor(const LocaleAnswers& answers, const std::optional<std::string>& answer,
                          const char* fallback) {
  const std::string format = TextOr(answer, fallback);
  if (answers.eraCalendar) return WithEraYears(format);
  if (answers.chineseJapaneseOrKorean) return WithoutEraLetters(format);
  return format;
}

std::string TimeFormatFor(const LocaleAnswers& answers, std::string_view minutesAndSeconds) {
  // Absent answers mean a 12-hour clock, the designator after the time and no leading zero, giving
  // "h:mm:ss AMPM".
  const bool twelveHour = answers.twelveHour.value_or(true);
  const bool designatorFirst = answers.designatorFirst.value_or(false);
  std::string format;
  if (twelveHour && designatorFirst) format += "AMPM ";
  format += answers.leadingZeroInHours.value_or(false) ? "hh" : "h";
  format += minutesAndSeconds;
  if (twelveHour && !designatorFirst) format += " AMPM";
  return format;
}

std::mutex SettingsLock;
std::shared_ptr<const DateTimeSettings>& CurrentSettingsSlot() {
  // Created on first use with the default settings, so a read before any replacement still finds a
  // set.
  static std::shared_ptr<const DateTimeSettings> current =
      std::make_shared<const DateTimeSettings>(DefaultDateTimeSettings());
  return current;
}

}  // namespace

DateTimeSettings DefaultDateTimeSettings() { return SettingsFromLocale(LocaleAnswers{}); }

DateTimeSettings SettingsFromLocale(const LocaleAnswers& answers) {
  DateTimeSettings s;
  s.dateSeparator = OneByteOr(answers.dateSeparator, "/");
  s.shortDateFormat = DateFormatFor(answers, answers.shortDateFormat, "m/d/yy");
  s.timeSeparator = OneByteOr(answers.timeSeparator, ":");
  s.decimalSeparator = OneByteOr(answers.decimalSeparator, ".");
  s.amWord = TextOr(answers.amWord, "am");
  s.pmWord = TextOr(answers.pmWord, "pm");
  s.longTimeFormat = TimeFormatFor(answers, ":mm:ss");
  s.shortTimeFormat = TimeFormatFor(answers, ":mm");
  s.longDateFormat = DateFormatFor(answers, answers.longDateFormat, "mmmm d, yyyy");
  s.shortMonthNames = answers.shortMonthNames.value_or(EnglishShortMonths);
  s.longMonthNames = answers.longMonthNames.value_or(EnglishLongMonths);
  s.shortDayNames = answers.shortDayNames.value_or(EnglishShortDays);
  s.longDayNames = answers.longDayNames.value_or(EnglishLongDays);
  // ReadDateTime places two-digit years from the current year minus this window. In 2024 the base
  // is 1974, so "30" reads as 2030 and "80" as 1980.
  s.centuryWindow = 50;
  s.doubleByteDesktop = answers.doubleByteDesktop;
  return s;
}

std::shared_ptr<const DateTimeSettings> CurrentDateTimeSettings() {
  std::lock_guard<std::mutex> hold(SettingsLock);
  // Returns a copy of the pointer, so the caller keeps its set alive even if it is replaced right
  // after.
  return CurrentSettingsSlot();
}

void ReplaceDateTimeSettings(DateTimeSettings settings) {
  // The set is allocated before locking. hold is destroyed before replacement, so the old set, if
  // no reader still holds it, is released after the lock is let go.
  auto replacement = std::make_shared<const DateTimeSettings>(std::move(settings));
  std::lock_guard<std::mutex> hold(SettingsLock);
  CurrentSettingsSlot().swap(replacement);
}
