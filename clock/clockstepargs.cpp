// The clock step's command line: written by the program, read by the step.
#include "clock/clockstepargs.h"

namespace {

// "YYYY-MM-DDTHH:MM:SS.mmm@" and 19 digits.
constexpr std::wstring_view Pattern = L"=0000-00-00T00:00:00.000@0000000000000000000";
// Every non-negative int64 has at most 19 digits, and NumberAt turns a larger 19-digit value into
// -1.
constexpr std::size_t CounterDigits = 19;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The number in text[at, at + count), all digits by the pattern check; -1
// where it does not fit in 63 bits.
std::int64_t NumberAt(std::wstring_view text, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  // Nineteen nines are still below the uint64 maximum, so the sum cannot wrap, and only values
  // above INT64_MAX become -1.
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  return value > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(value);
}

// value in decimal, with zeros in front up to width digits.
void AppendNumber(std::wstring& text, std::uint64_t value, std::size_t width) {
  // A uint64 has at most 20 decimal digits, so 24 places are enough.
  wchar_t digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  // width is only a minimum and longer values are not cut. A five-digit year, for example, makes a
  // text that the parse then refuses for its length.
  for (std::size_t i = count; i < width; ++i) text += L'0';
  while (count > 0) text += digits[--count];
}

}  // namespace

std::wstring ClockStepArgument(const SystemTimeFields& f, std::int64_t counter) {
  std::wstring text(ClockStepOption);
  text += L'=';
  AppendNumber(text, f.wYear, 4);
  text += L'-';
  AppendNumber(text, f.wMonth, 2);
  text += L'-';
  AppendNumber(text, f.wDay, 2);
  text += L'T';
  AppendNumber(text, f.wHour, 2);
  text += L':';
  AppendNumber(text, f.wMinute, 2);
  text += L':';
  AppendNumber(text, f.wSecond, 2);
  text += L'.';
  AppendNumber(text, f.wMilliseconds, 3);
  text += L'@';
  // A negative counter is written with its sign, which the step refuses.
  if (counter < 0) {
    text += L'-';
    // Writing -(counter + 1) + 1 avoids negating INT64_MIN. For counter -5, this gives '-' and 18
    // digits ending in 5, which keeps the width at 19, and the step then refuses the '-' as a
    // non-digit.
    AppendNumber(text, static_cast<std::uint64_t>(-(counter + 1)) + 1, CounterDigits - 1);
  } else {
    AppendNumber(text, static_cast<std::uint64_t>(counter), CounterDigits);
  }
  return text;
}

std::wstring_view ArgumentsOf(std::wstring_view commandLine) {
  std::size_t at = 0;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    // An unclosed quote takes the whole line as the name, which leaves no arguments.
    at = close == std::wstring_view::npos ? commandLine.size() : close + 1;
  } else {
    while (at < commandLine.size() && !IsBlank(commandLine[at])) ++at;
  }
  while (at < commandLine.size() && IsBlank(commandLine[at])) ++at;
  // Blanks after the argument are left in place, so the strict length check refuses them.
  return commandLine.substr(at);
}

bool IsClockStepCommandLine(std::wstring_view commandLine) { return !ArgumentsOf(commandLine).empty(); }

ClockStepParse ParseClockStepArguments(std::wstring_view arguments, std::int64_t counterNow,
                                       std::int64_t counterFrequency) {
  ClockStepParse parse;
  if (!arguments.starts_with(ClockStepOption)) return parse;
  const std::wstring_view rest = arguments.substr(ClockStepOption.size());
  // Pattern begins with '=', which is why the year starts at offset 1 and the counter at offset
  // 25.
  if (rest.size() != Pattern.size()) return parse;
  for (std::size_t i = 0; i < Pattern.size(); ++i) {
    // A '0' in Pattern stands for any digit, and every other character must match exactly.
    if (Pattern[i] == L'0' ? !IsDigit(rest[i]) : rest[i] != Pattern[i]) return parse;
  }

  using namespace std::chrono;
  const std::int64_t y = NumberAt(rest, 1, 4), mo = NumberAt(rest, 6, 2), d = NumberAt(rest, 9, 2),
                     h = NumberAt(rest, 12, 2), mi = NumberAt(rest, 15, 2), s = NumberAt(rest, 18, 2),
                     ms = NumberAt(rest, 21, 3);
  const std::int64_t counter = NumberAt(rest, 25, CounterDigits);
  // From here on, a failure is a value out of range rather than a malformed text.
  parse.status = ClockStepOutOfRange;
  // SYSTEMTIME starts in 1601; four digits end in 9999.
  const year_month_day date{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // date.ok() refuses month 0 or 13 and days that do not exist, such as February 29 in a year that
  // is not a leap year. Milliseconds need no check because three digits never exceed 999. A
  // counter below 0 means NumberAt found more than 63 bits.
  if (y < 1601 || !date.ok() || h > 23 || mi > 59 || s > 59 || counter < 0) return parse;

  if (counter > counterNow) {
    parse.status = ClockStepFromTheFuture;
    return parse;
  }
  // Whole seconds come from integer division. At 10,000,000 counts per second, a gap of
  // 864,000,000,000 counts is 86400 seconds, which is stale.
  if (counterFrequency <= 0 || (counterNow - counter) / counterFrequency >= 86400) {
    parse.status = ClockStepStale;
    return parse;
  }
  parse.status = ClockStepSet;
  SystemTimeFields& f = parse.request.fields;
  f.wYear = static_cast<std::uint16_t>(y);
  f.wMonth = static_cast<std::uint16_t>(mo);
  f.wDay = static_cast<std::uint16_t>(d);
  f.wHour = static_cast<std::uint16_t>(h);
  f.wMinute = static_cast<std::uint16_t>(mi);
  f.wSecond = static_cast<std::uint16_t>(s);
  f.wMilliseconds = static_cast<std::uint16_t>(ms);
  parse.request.counter = counter;
  return parse;
}

bool WithinClockStepApplyLimit(std::int64_t counterAtStart, std::int64_t counterNow, std::int64_t counterFrequency,
                               std::chrono::milliseconds limit) {
  if (counterFrequency <= 0 || counterNow < counterAtStart || limit.count() < 0) return false;
  // In whole seconds first, so that no product can overflow.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(counterNow) - static_cast<std::uint64_t>(counterAtStart);
  const auto frequency = static_cast<std::uint64_t>(counterFrequency);
  const auto limitMs = static_cast<std::uint64_t>(limit.count());
  const std::uint64_t seconds = elapsed / frequency, rest = elapsed % frequency;
  // For example, with a limit of 20000 ms and 10,000,000 counts per second, an elapsed 205,000,000
  // counts gives 20 seconds with a rest of 5,000,000. That passes this test, but leftMs is then 0,
  // so the final comparison returns false.
  if (seconds > limitMs / 1000) return false;
  // rest / frequency of a second against what the limit leaves of its last one.
  const std::uint64_t leftMs = limitMs - seconds * 1000;
  // A whole second or more is left, and rest is always less than one second.
  if (leftMs >= 1000) return true;
  // The comparison is done in double so that rest times 1000 cannot overflow. An elapsed time of
  // exactly the limit, with rest 0, still counts as in time.
  return static_cast<double>(rest) * 1000.0 <= static_cast<double>(leftMs) * static_cast<double>(frequency);
}
