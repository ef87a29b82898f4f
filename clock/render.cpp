// Rendering a TDateTime with a pattern, and the date and time texts.
#include <string>

#include "clock/calendar_internal.h"
#include "clock/datetime.h"

namespace {

// Turns a TDateTime into text by walking a format pattern letter run by letter run and appending
// each piece to a size-capped Output. Renderer splits the value into date and time once, then Walk
// expands specifiers, quoted stretches, separators and literal bytes in order. Walk calls itself
// one level deep when a specifier stands for one of the settings' own formats. DateText and
// TimeText are RenderDateTime with the short date format or the long time format. The result never
// exceeds OutputLimit bytes and never ends inside a multi-byte character.
constexpr std::size_t OutputLimit = 256;

// Bytes in the UTF-8 character that starts with lead (a stray byte counts as one).
std::size_t CharacterLength(unsigned char lead) {
  // Lead bytes 0xF8 to 0xFF fall through to the "one byte" answer, as do continuation bytes 0x80
  // to 0xBF.
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::size_t CharacterLengthAt(std::string_view text, std::size_t at) {
  const std::size_t length = CharacterLength(static_cast<unsigned char>(text[at]));
  // Clamped to what is left, so a truncated sequence is taken as it stands: a 0xE4 lead with only
  // two bytes left gives 2, and a substr never reads past the end.
  return length < text.size() - at ? length : text.size() - at;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using calendar::StartsWithIgnoringCase;

std::string Number(long long value, int width) {
  std::string digits = std::to_string(value);
  // Pads only and never cuts: year 2024 at width 2 stays "2024", while 7 at width 2 becomes "07".
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// The rendered text: at most OutputLimit bytes, whole characters only. Once a
// character does not fit, nothing more is added.
class Output {
 public:
  void Append(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && !full_) {
      const std::size_t length = CharacterLengthAt(text, at);
      // Once one character fails to fit, full_ stays set, so even a shorter later piece is dropped
      // and Walk's loop stops.
      if (text_.size() + length > OutputLimit) {
        full_ = true;
        break;
      }
      text_.append(text.substr(at, length));
      at += length;
    }
  }
  bool Full() const { return full_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  bool full_ = false;
};

// The AM/PM forms: "AM/PM", "A/P" and "AMPM" in any case.
std::size_t AmPmSpecifierLength(std::string_view pattern, std::size_t at) {
  if (StartsWithIgnoringCase(pattern, at, "AM/PM")) return 5;
  if (StartsWithIgnoringCase(pattern, at, "A/P")) return 3;
  if (StartsWithIgnoringCase(pattern, at, "AMPM")) return 4;
  return 0;
}

// After an hour: does the first "a" outside quotes, before any further "h",
// begin an AM/PM form?
bool AmPmFollows(std::string_view pattern, std::size_t at) {
  while (at < pattern.size()) {
    const char c = pattern[at];
    if (calendar::IsQuote(c)) {
      at = calendar::SkipQuotedStretch(pattern, at).next;  // an unclosed one ends the search
      continue;
    }
    if (c == 'a' || c == 'A') return AmPmSpecifierLength(pattern, at) != 0;
    if (c == 'h' || c == 'H') return false;
    ++at;
  }
  return false;
}

class Renderer {
 public:
  Renderer(TDateTime value, const DateTimeSettings& settings) : settings_(settings) {
    date_ = SplitDate(value);
    time_ = SplitTime(value);
    // A year of 0 leaves dayOfWeek_ at 0, and DayName then yields empty text instead of indexing
    // by it.
    if (date_.year != 0) {
      dayOfWeek_ = calendar::DayOfWeek(calendar::DayNumber(date_.year, date_.month, date_.day));
    }
  }

  std::string Render(std::string_view pattern) {
    // An empty pattern renders as "c": the short date, plus the long time when the time is not
    // midnight.
    Walk(pattern.empty() ? std::string_view("c") : pattern, 0);
    return output_.Take();
  }

 private:
  // level 0 is the caller's pattern; level 1 a format rendered in place, where
  // further in-place formats produce nothing.
  void Walk(std::string_view pattern, int level) {
    // Only letters and multi-byte characters change lastLetter, so in "hh:mm" or "h 'x' mm" the
    // "mm" still follows 'H' and renders minutes.
    char lastLetter = 0;  // the nearest preceding letter, 0 after a multi-byte character
    bool amPmSeen = false;
    std::size_t at = 0;
    while (at < pattern.size() && !output_.Full()) {
      const char c = pattern[at];
      if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t length = CharacterLengthAt(pattern, at);
        output_.Append(pattern.substr(at, length));
        at += length;
        lastLetter = 0;
        continue;
      }
      if (calendar::IsQuote(c)) {
        const calendar::QuotedStretch quoted = calendar::SkipQuotedStretch(pattern, at);
        output_.Append(pattern.substr(at + 1, quoted.textEnd - at - 1));
        at = quoted.next;
        continue;
      }
      if (c == '/' || c == ':') {
        output_.Append(c == '/' ? settings_.dateSeparator : settings_.timeSeparator);
        ++at;
        continue;
      }
      if (!IsAsciiLetter(c)) {
        output_.Append(pattern.substr(at, 1));
        ++at;
        continue;
      }

      std::size_t run = 1;
      while (at + run < pattern.size() && pattern[at + run] == c) ++run;
      const char letter = calendar::UpperAscii(c);
      switch (letter) {
        case 'Y':
          // Three or more 'y' give four digits; otherwise two, so year 2024 renders "yy" as "24".
          output_.Append(run >= 3 ? Number(date_.year, 4) : Number(date_.year % 100, 2));
          break;
        case 'M':
          if (lastLetter == 'H') {
            output_.Append(Number(time_.minute, run >= 2 ? 2 : 1));
          } else if (run <= 2) {
            output_.Append(Number(date_.month, static_cast<int>(run)));
          } else {
            output_.Append(MonthName(run == 3 ? settings_.shortMonthNames : settings_.longMonthNames));
          }
          break;
        case 'D':
          if (run <= 2) {
            output_.Append(Number(date_.day, static_cast<int>(run)));
          } else if (run <= 4) {
            output_.Append(DayName(run == 3 ? settings_.shortDayNames : settings_.longDayNames));
          } else {
            // Five 'd' insert the short date format and six or more the long one, expanded in
            // place at the next level.
            InPlace(run == 5 ? settings_.shortDateFormat : settings_.longDateFormat, level);
          }
          break;
        case 'H': {
          // Twelve-hour only when an AM/PM form was already rendered in this walk or follows
          // before the next hour. Hour 0 then shows as 12 and hour 13 as 1.
          const bool twelveHour = amPmSeen || AmPmFollows(pattern, at + run);
          int hour = time_.hour;
          if (twelveHour) {
            hour %= 12;
            if (hour == 0) hour = 12;
          }
          output_.Append(Number(hour, run >= 2 ? 2 : 1));
          break;
        }
        case 'N':
          output_.Append(Number(time_.minute, run >= 2 ? 2 : 1));
          break;
        case 'S':
          output_.Append(Number(time_.second, run >= 2 ? 2 : 1));
          break;
        case 'Z':
          // One or two 'z' pad to the run length; three or more always pad to three digits.
          output_.Append(Number(time_.millisecond, run >= 3 ? 3 : static_cast<int>(run)));
          break;
        case 'T':
          InPlace(run == 1 ? settings_.shortTimeFormat : settings_.longTimeFormat, level);
          break;
        case 'C':
          // Inside an in-place format a "c" renders nothing, which keeps a format that names
          // itself from recursing.
          if (level == 0) {
            InPlace(settings_.shortDateFormat, level);
            if (time_.hour != 0 || time_.minute != 0 || time_.second != 0) {
              output_.Append(" ");
              InPlace(settings_.longTimeFormat, level);
            }
          }
          break;
        case 'G':
          // The Gregorian calendar has no era name.
          break;
        case 'E':
          // On the Gregorian calendar the era year is the year.
          output_.Append(Number(date_.year, run >= 2 ? 2 : 1));
          break;
        case 'A':
          // RenderA decides how many bytes it consumed, which replaces the run: "AM/PM" uses 5
          // even though the run of 'A' is 1.
          run = RenderA(pattern, at, amPmSeen);
          break;
        default:
          output_.Append(pattern.substr(at, 1));
          // An unknown letter is emitted once and the run is reset, so each letter of "xx" is
          // emitted on its own. lastLetter still becomes that letter, which ends the minute
          // meaning for a later 'm'.
          run = 1;
          break;
      }
      lastLetter = letter;
      at += run;
    }
  }

  // An "a" or "A": one of the AM/PM forms, a day name, or just the letter.
  // Returns the bytes used.
  std::size_t RenderA(std::string_view pattern, std::size_t at, bool& amPmSeen) {
    const bool afternoon = time_.hour >= 12;
    switch (AmPmSpecifierLength(pattern, at)) {
      case 5:
        // The pattern's own letters are copied, so "am/pm" at 15:00 gives "pm" and "A/P" gives
        // "P". The settings' words are used only by "AMPM".
        output_.Append(pattern.substr(afternoon ? at + 3 : at, 2));
        amPmSeen = true;
        return 5;
      case 3:
        output_.Append(pattern.substr(afternoon ? at + 2 : at, 1));
        amPmSeen = true;
        return 3;
      case 4:
        output_.Append(afternoon ? settings_.pmWord : settings_.amWord);
        amPmSeen = true;
        return 4;
      default:
        break;
    }
    // Checked after the AM/PM forms, so "AMPM" is never read as a day name. Four 'a' give the long
    // day name, three the short one.
    if (StartsWithIgnoringCase(pattern, at, "AAAA")) {
      output_.Append(DayName(settings_.longDayNames));
      return 4;
    }
    if (StartsWithIgnoringCase(pattern, at, "AAA")) {
      output_.Append(DayName(settings_.shortDayNames));
      return 3;
    }
    output_.Append(pattern.substr(at, 1));
    return 1;
  }

  void InPlace(std::string_view format, int level) {
    // Only a level-0 walk expands formats, so nesting stops one level down.
    if (level == 0) Walk(format, level + 1);
  }

  std::string MonthName(const std::array<std::string, 12>& names) const {
    // A month outside 1 to 12 yields empty text instead of indexing out of range.
    return date_.month >= 1 && date_.month <= 12 ? names[date_.month - 1] : std::string();
  }

  std::string DayName(const std::array<std::string, 7>& names) const {
    return date_.year != 0 ? names[dayOfWeek_] : std::string();
  }

  const DateTimeSettings& settings_;
  CalendarDate date_;
  ClockTime time_;
  int dayOfWeek_ = 0;
  Output output_;
};

}  // namespace

std::string RenderDateTime(std::string_view pattern, TDateTime value, const DateTimeSettings& settings) {
  return Renderer(value, settings).Render(pattern);
}

std::string DateText(TDateTime value, const DateTimeSettings& settings) {
  return RenderDateTime(settings.shortDateFormat, value, settings);
}

std::string TimeText(TDateTime value, const DateTimeSettings& settings) {
  return RenderDateTime(settings.longTimeFormat, value, settings);
}
