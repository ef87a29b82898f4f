// The clock step: strict reading of its one argument, then the clock set to
// the target plus the time since the click, and the desktop told.
#include "clock/clockstep_windows.h"

#include <windows.h>

#include <chrono>
#include <cstdio>

#include "clock/osclock_windows.h"

namespace {

// "YYYY-MM-DDTHH:MM:SS.mmm@" and 19 digits.
constexpr std::wstring_view Pattern = L"=0000-00-00T00:00:00.000@0000000000000000000";
constexpr std::size_t CounterDigits = 19;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The number in text[at, at + count), all digits by the pattern check.
std::int64_t NumberAt(std::wstring_view text, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  return value > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(value);
}

std::int64_t Counter() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t CounterFrequency() {
  LARGE_INTEGER frequency{};
  ::QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

DWORD WINAPI BroadcastThread(void* clock) {
  static_cast<WindowsOsClock*>(clock)->BroadcastTimeChange();
  return 0;
}

}  // namespace

std::wstring ClockStepArgument(const SystemTimeFields& f, std::int64_t counter) {
  wchar_t text[96];
  std::swprintf(text, std::size(text), L"%ls=%04u-%02u-%02uT%02u:%02u:%02u.%03u@%019lld", ClockStepOption.data(),
                f.wYear, f.wMonth, f.wDay, f.wHour, f.wMinute, f.wSecond, f.wMilliseconds,
                static_cast<long long>(counter));
  return text;
}

std::wstring_view ArgumentsOf(std::wstring_view commandLine) {
  std::size_t at = 0;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    at = close == std::wstring_view::npos ? commandLine.size() : close + 1;
  } else {
    while (at < commandLine.size() && commandLine[at] != L' ' && commandLine[at] != L'\t') ++at;
  }
  while (at < commandLine.size() && (commandLine[at] == L' ' || commandLine[at] == L'\t')) ++at;
  return commandLine.substr(at);
}

bool IsClockStepCommandLine(std::wstring_view commandLine) {
  return ArgumentsOf(commandLine).starts_with(ClockStepOption);
}

ClockStepParse ParseClockStepArguments(std::wstring_view arguments, std::int64_t counterNow,
                                       std::int64_t counterFrequency) {
  ClockStepParse parse;
  if (!arguments.starts_with(ClockStepOption)) return parse;
  const std::wstring_view rest = arguments.substr(ClockStepOption.size());
  if (rest.size() != Pattern.size()) return parse;
  for (std::size_t i = 0; i < Pattern.size(); ++i) {
    if (Pattern[i] == L'0' ? !IsDigit(rest[i]) : rest[i] != Pattern[i]) return parse;
  }

  using namespace std::chrono;
  const std::int64_t y = NumberAt(rest, 1, 4), mo = NumberAt(rest, 6, 2), d = NumberAt(rest, 9, 2),
                     h = NumberAt(rest, 12, 2), mi = NumberAt(rest, 15, 2), s = NumberAt(rest, 18, 2),
                     ms = NumberAt(rest, 21, 3);
  const std::int64_t counter = NumberAt(rest, 25, CounterDigits);
  parse.status = ClockStepOutOfRange;
  // SYSTEMTIME starts in 1601; four digits end in 9999.
  const year_month_day date{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (y < 1601 || !date.ok() || h > 23 || mi > 59 || s > 59 || counter < 0) return parse;

  if (counter > counterNow) {
    parse.status = ClockStepFromTheFuture;
    return parse;
  }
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

ClockStepExit RunClockStep(std::wstring_view commandLine, bool dllSearchRestricted, const ClockStepParts& parts) {
  const std::int64_t counterAtStart = Counter();
  if (!dllSearchRestricted) return ClockStepUnsafeStart;
  // No folder of the user's as the working folder of an elevated process.
  wchar_t system32[MAX_PATH] = L"";
  const UINT length = ::GetSystemDirectoryW(system32, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || !::SetCurrentDirectoryW(system32)) return ClockStepUnsafeStart;

  const std::int64_t frequency = CounterFrequency();
  const ClockStepParse parse = ParseClockStepArguments(ArgumentsOf(commandLine), counterAtStart, frequency);
  if (parse.status != ClockStepSet) return parse.status;

  if (parts.beforeApply) parts.beforeApply();
  WindowsOsClock os(parts.setLocalTime ? parts.setLocalTime : WindowsOsClock::LocalTimeSetter(SetWindowsLocalTime));
  // The click's moment on this process's steady clock, from the counter's
  // advance since (read side by side with the steady clock).
  const std::int64_t counterNow = Counter();
  const auto now = std::chrono::steady_clock::now();
  const auto since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(counterNow - parse.request.counter) /
                                    static_cast<double>(frequency)));
  const SetClockResult result = os.SetLocalTime(parse.request.fields, now - since);

  // WM_TIMECHANGE, also after a refusal. Each window gets a short time-out; all
  // of them together get a few seconds, after which the step ends anyway.
  if (HANDLE broadcast = ::CreateThread(nullptr, 0, BroadcastThread, &os, 0, nullptr)) {
    if (::WaitForSingleObject(broadcast, 5000) != WAIT_OBJECT_0) {
      ::CloseHandle(broadcast);
      ::ExitProcess(result.outcome == SetClockOutcome::Set ? ClockStepSet : ClockStepRefused);
    }
    ::CloseHandle(broadcast);
  }
  return result.outcome == SetClockOutcome::Set ? ClockStepSet : ClockStepRefused;
}
