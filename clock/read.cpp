// Reading date-time text back into a TDateTime by the date-time settings.
#include <string>

#include "clock/calendar_internal.h"
#include "clock/datetime.h"

namespace {

enum class DateOrder { MonthDayYear, DayMonthYear, YearMonthDay };

// The first of d, e, y, m in the short date format decides the order.
DateOrder DateOrderOf(std::string_view shortDateFormat) {
  for (char c : shortDateFormat) {
    switch (c) {
      case 'd':
      case 'D':
        return DateOrder::DayMonthYear;
      case 'e':
      case 'E':
      case 'y':
      case 'Y':
        return DateOrder::YearMonthDay;
      case 'm':
      case 'M':
        return DateOrder::MonthDayYear;
      default:
        break;
    }
  }
  return DateOrder::MonthDayYear;
}

// A day-name specifier: a run of three or more "d" (or of "D"), outside quoted
// stretches ('...' or "...", an unclosed one running to the end).
bool HoldsDayNameSpecifier(std::string_view format) {
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (calendar::IsQuote(c)) {
      i = calendar::SkipQuotedStretch(format, i).next;  // an unclosed one ends the search
      continue;
    }
    std::size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    if ((c == 'd' || c == 'D') && run >= 3) return true;
    i += run;
  }
  return false;
}

struct Number {
  int value = 0;
  int digits = 0;  // digit characters read, leading zeros included
};

// Walks the text byte by byte. Every Scan* call that fails leaves the position
// where it was.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t Position() const { return at_; }
  void MoveTo(std::size_t at) { at_ = at; }
  bool AtEnd() const { return at_ >= text_.size(); }

  void SkipBlanks() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }

  // Digits are taken while the value read so far is below 1000.
  bool ScanNumber(Number& number) {
    const std::size_t start = at_;
    SkipBlanks();
    Number read;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && read.value < 1000) {
      read.value = read.value * 10 + (text_[at_] - '0');
      ++read.digits;
      ++at_;
    }
    if (read.digits == 0) {
      at_ = start;
      return false;
    }
    number = read;
    return true;
  }

  // Blanks, then word compared without regard to (ASCII) case.
  bool ScanWord(std::string_view word) {
    if (word.empty()) return false;
    const std::size_t start = at_;
    SkipBlanks();
    if (StartsWith(word)) {
      at_ += word.size();
      return true;
    }
    at_ = start;
    return false;
  }

  // The remaining text begins with word (ASCII case ignored).
  bool StartsWith(std::string_view word) const { return calendar::StartsWithIgnoringCase(text_, at_, word); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

class Reader {
 public:
  Reader(std::string_view text, const DateTimeSettings& settings, int currentYear)
      : scan_(text), settings_(settings), currentYear_(currentYear) {}

  std::optional<TDateTime> Read() {
    std::int64_t days = 0;
    std::int64_t msOfDay = 0;
    if (ReadDate(days)) {
      const std::size_t afterDate = scan_.Position();
      scan_.SkipBlanks();
      if (scan_.AtEnd()) return calendar::FromDayAndMilliseconds(days, 0);
      // Anything after a valid time is ignored.
      if (ReadTime(msOfDay)) return calendar::FromDayAndMilliseconds(days, msOfDay);
      scan_.MoveTo(afterDate);
      if (DateTextCarriesDayName() && SkipDayName()) {
        scan_.SkipBlanks();
        if (scan_.AtEnd()) return calendar::FromDayAndMilliseconds(days, 0);
        if (ReadTime(msOfDay)) return calendar::FromDayAndMilliseconds(days, msOfDay);
      }
    }
    scan_.MoveTo(0);
    if (ReadTime(msOfDay)) {
      scan_.SkipBlanks();
      if (scan_.AtEnd()) return calendar::FromDayAndMilliseconds(0, msOfDay);
    }
    return std::nullopt;
  }

 private:
  bool ReadDate(std::int64_t& days) {
    const DateOrder order = DateOrderOf(settings_.shortDateFormat);
    Number first, second, third;
    if (!scan_.ScanNumber(first) || !scan_.ScanWord(settings_.dateSeparator) ||
        !scan_.ScanNumber(second)) {
      return false;
    }
    int year = currentYear_;
    int month = 0;
    int day = 0;
    if (scan_.ScanWord(settings_.dateSeparator)) {
      if (!scan_.ScanNumber(third)) return false;
      Number yearNumber;
      switch (order) {
        case DateOrder::MonthDayYear:
          yearNumber = third, month = first.value, day = second.value;
          break;
        case DateOrder::DayMonthYear:
          yearNumber = third, month = second.value, day = first.value;
          break;
        case DateOrder::YearMonthDay:
          yearNumber = first, month = second.value, day = third.value;
          break;
      }
      year = yearNumber.value;
      if (yearNumber.digits <= 2) year = InCenturyWindow(year);
      scan_.ScanWord(settings_.dateSeparator);
    } else if (order == DateOrder::DayMonthYear) {
      day = first.value, month = second.value;
    } else {
      month = first.value, day = second.value;
    }
    if (!calendar::IsValidDate(year, month, day)) return false;
    days = calendar::DayNumber(year, month, day);
    return true;
  }

  int InCenturyWindow(int year) const {
    const long long base = static_cast<long long>(currentYear_) - settings_.centuryWindow;
    long long moved = year + base / 100 * 100;
    if (moved < base) moved += 100;
    // Anything outside int is no valid year anyway.
    return moved < 0 || moved > 99999 ? 0 : static_cast<int>(moved);
  }

  // Date text carries the day's name after the date only on a double-byte
  // desktop whose short date format names the day.
  bool DateTextCarriesDayName() const {
    return settings_.doubleByteDesktop && HoldsDayNameSpecifier(settings_.shortDateFormat);
  }

  // The longest day name that the text continues with is passed over.
  bool SkipDayName() {
    const std::size_t start = scan_.Position();
    scan_.SkipBlanks();
    std::size_t longest = 0;
    for (const auto* names : {&settings_.longDayNames, &settings_.shortDayNames}) {
      for (const std::string& name : *names) {
        if (name.size() > longest && scan_.StartsWith(name)) longest = name.size();
      }
    }
    if (longest == 0) {
      scan_.MoveTo(start);
      return false;
    }
    scan_.MoveTo(scan_.Position() + longest);
    return true;
  }

  // -1 for a morning word, +1 for an afternoon word, 0 for none.
  int ReadAmPm() {
    if (scan_.ScanWord(settings_.amWord) || scan_.ScanWord("AM")) return -1;
    if (scan_.ScanWord(settings_.pmWord) || scan_.ScanWord("PM")) return 1;
    return 0;
  }

  bool ReadTime(std::int64_t& msOfDay) {
    const std::size_t start = scan_.Position();
    if (ReadTimeFields(msOfDay)) return true;
    scan_.MoveTo(start);
    return false;
  }

  bool ReadTimeFields(std::int64_t& msOfDay) {
    int amPm = ReadAmPm();
    Number hour, minute, second, millisecond;
    if (!scan_.ScanNumber(hour)) return false;
    if (scan_.ScanWord(settings_.timeSeparator)) {
      if (!scan_.ScanNumber(minute)) return false;
      if (scan_.ScanWord(settings_.timeSeparator)) {
        if (!scan_.ScanNumber(second)) return false;
        if (scan_.ScanWord(settings_.decimalSeparator) && !scan_.ScanNumber(millisecond)) return false;
      }
    }
    if (amPm == 0) amPm = ReadAmPm();
    int h = hour.value;
    if (amPm != 0) {
      if (h < 1 || h > 12) return false;
      if (h == 12) h = 0;
      if (amPm > 0) h += 12;
    }
    if (h >= 24 || minute.value >= 60 || second.value >= 60 || millisecond.value >= 1000) return false;
    msOfDay = h * 3'600'000LL + minute.value * 60'000LL + second.value * 1000LL + millisecond.value;
    return true;
  }

  Scanner scan_;
  const DateTimeSettings& settings_;
  int currentYear_;
};

}  // namespace

namespace {

std::string ReadErrorMessage(std::string_view text) {
  static constexpr std::string_view Tail = "' is not a valid date and time";
  std::string message;
  message.reserve(text.size() + Tail.size() + 1);
  message += '\'';
  message += text;
  message += Tail;
  return message;
}

}  // namespace

DateTimeReadError::DateTimeReadError(std::string_view text) : std::runtime_error(ReadErrorMessage(text)) {}

TDateTime ReadDateTime(std::string_view text, const DateTimeSettings& settings, int currentYear) {
  if (const auto value = Reader(text, settings, currentYear).Read()) return *value;
  throw DateTimeReadError(text);
}

TDateTime ReadDateTime(std::string_view text, const DateTimeSettings& settings) {
  return ReadDateTime(text, settings, SplitDate(CurrentLocalTime()).year);
}
