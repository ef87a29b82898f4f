// The clock step and the program's wait for it, under real Wine. This test
// program is also its own clock step (as TimeSync.exe is): started with the
// step's argument, it runs RunClockStep with two test-only parts read from its
// environment, which the shipped program never reads:
//   TIMESYNC_TEST_STEP_DELAY_MS  a stand-in for the time a UAC prompt takes
//   TIMESYNC_TEST_STEP_RECORD    a file that gets one line per SetLocalTime call:
//                                "set <target - local time at the call, s> <accepted>"
// Wine has no UAC: "runas" starts the step at once, and Wine's SetLocalTime
// takes a change of less than half a second (as a no-op) and refuses any
// larger one, so the current time is accepted and an hour off is refused.
//   win32_clockstep_tests [gtest options]
//   win32_clockstep_tests --bench RUNS      (bench/clockstep-accuracy.sh)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clockstep_windows.h"
#include "clock/osclock_windows.h"
#include "tests/clock/at.h"
#include "tests/win32/clockcapability.h"
#include "ui/win32/modalwait.h"

namespace {

constexpr const wchar_t* DelayVariable = L"TIMESYNC_TEST_STEP_DELAY_MS";
constexpr const wchar_t* RecordVariable = L"TIMESYNC_TEST_STEP_RECORD";

std::wstring Environment(const wchar_t* name) {
  wchar_t value[1024] = L"";
  const DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

double SecondsOf(const SYSTEMTIME& st) {
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  return static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e7;
}

SYSTEMTIME SystemTimeOfFields(const SystemTimeFields& f) {
  SYSTEMTIME st{};
  st.wYear = f.wYear;
  st.wMonth = f.wMonth;
  st.wDay = f.wDay;
  st.wHour = f.wHour;
  st.wMinute = f.wMinute;
  st.wSecond = f.wSecond;
  st.wMilliseconds = f.wMilliseconds;
  return st;
}

// The test build's step: the real SetLocalTime, each call recorded with its
// error against the local time at that call; a stand-in delay before it.
ClockStepParts TestStepParts() {
  ClockStepParts parts;
  const std::wstring delay = Environment(DelayVariable);
  if (!delay.empty()) {
    const DWORD ms = static_cast<DWORD>(std::wcstoul(delay.c_str(), nullptr, 10));
    parts.beforeApply = [ms] { ::Sleep(ms); };
  }
  const std::wstring record = Environment(RecordVariable);
  parts.setLocalTime = [record](const SystemTimeFields& fields) {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    const bool accepted = SetWindowsLocalTime(fields);
    if (!record.empty()) {
      std::ofstream out(std::filesystem::path(record), std::ios::app);
      char line[64];
      std::snprintf(line, sizeof line, "set %.4f %d\n", SecondsOf(SystemTimeOfFields(fields)) - SecondsOf(now),
                    accepted ? 1 : 0);
      out << line;
    }
    return accepted;
  };
  return parts;
}

std::int64_t Counter() {
  LARGE_INTEGER c{};
  ::QueryPerformanceCounter(&c);
  return c.QuadPart;
}

std::int64_t Frequency() {
  LARGE_INTEGER f{};
  ::QueryPerformanceFrequency(&f);
  return f.QuadPart;
}

SystemTimeFields FieldsNow(double shiftSeconds = 0) {
  return SystemTimeFieldsOf(CurrentLocalTime() + shiftSeconds / 86400.0);
}

// A name for the test's output (ASCII).
std::string Narrow(const wchar_t* text) { return std::string(text, text + wcslen(text)); }

std::wstring ThisProgram() {
  wchar_t path[MAX_PATH * 2] = L"";
  ::GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return path;
}

// A record file of its own, removed with it; the variables set for the steps
// this process starts.
class StepRecord {
 public:
  explicit StepRecord(unsigned delayMs = 0) {
    path_ = std::filesystem::temp_directory_path() /
            ("timesync-step-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial_) + ".txt");
    std::filesystem::remove(path_);
    ::SetEnvironmentVariableW(RecordVariable, path_.wstring().c_str());
    ::SetEnvironmentVariableW(DelayVariable, delayMs ? std::to_wstring(delayMs).c_str() : nullptr);
  }
  ~StepRecord() {
    ::SetEnvironmentVariableW(RecordVariable, nullptr);
    ::SetEnvironmentVariableW(DelayVariable, nullptr);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  struct Call {
    double error;
    bool accepted;
  };
  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::ifstream in(path_);
    std::string word;
    Call call{};
    while (in >> word >> call.error >> call.accepted) calls.push_back(call);
    return calls;
  }

 private:
  static inline int serial_ = 0;
  std::filesystem::path path_;
};

// This program started as the step (not elevated: what the step does with
// its argument), and its exit code.
DWORD RunStep(const std::wstring& arguments) {
  std::wstring commandLine = L"\"" + ThisProgram() + L"\" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 0xFFFFFFFF;
  }
  ::WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0xFFFFFFFE;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

// ---- the argument -------------------------------------------------------------

TEST(StepArgument, IsWrittenAndReadBackExactly) {
  const SystemTimeFields fields{2026, 12, 0, 17, 5, 0, 1, 123};
  const std::wstring argument = ClockStepArgument(fields, 42);
  EXPECT_EQ(argument, L"--set-clock=2026-12-17T05:00:01.123@0000000000000000042");
  const ClockStepParse parse = ParseClockStepArguments(argument, 1000, 10'000'000);
  ASSERT_EQ(parse.status, ClockStepSet);
  EXPECT_EQ(parse.request.fields, fields);
  EXPECT_EQ(parse.request.counter, 42);
}

TEST(StepArgument, EverythingElseIsRefusedWithItsOwnCode) {
  const std::int64_t now = 1'000'000'000'000, hz = 10'000'000;  // 100,000 s; a day is 864'000'000'000 counts
  const std::wstring valid = L"--set-clock=2026-12-17T05:00:01.123@0000000999999999000";
  struct Case {
    const wchar_t* name;
    std::wstring argument;
    ClockStepExit expected;
  } cases[] = {
      {L"valid", valid, ClockStepSet},
      {L"nothing", L"", ClockStepMalformed},
      {L"the option alone", L"--set-clock", ClockStepMalformed},
      {L"no equals sign", L"--set-clock 2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {L"a second argument", valid + L" --set-clock=2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {L"a trailing blank", valid + L" ", ClockStepMalformed},
      {L"a trailing NUL", valid + std::wstring(1, L'\0'), ClockStepMalformed},
      {L"quoted", L"\"" + valid + L"\"", ClockStepMalformed},
      {L"upper case option", L"--SET-CLOCK=2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {L"no milliseconds", L"--set-clock=2026-12-17T05:00:01@0000000999999999000", ClockStepMalformed},
      {L"a short counter", L"--set-clock=2026-12-17T05:00:01.123@42", ClockStepMalformed},
      {L"a long counter", L"--set-clock=2026-12-17T05:00:01.123@00000000999999999000", ClockStepMalformed},
      {L"a sign", L"--set-clock=2026-12-17T05:00:01.123@-000000000000000042", ClockStepMalformed},
      {L"a blank for a digit", L"--set-clock=2026-12-17T 5:00:01.123@0000000999999999000", ClockStepMalformed},
      {L"a space for the T", L"--set-clock=2026-12-17 05:00:01.123@0000000999999999000", ClockStepMalformed},
      {L"a full-width digit", L"--set-clock=2026-12-17T05:00:0\xFF11.123@0000000999999999000", ClockStepMalformed},
      {L"an Arabic-Indic digit", L"--set-clock=2026-12-17T05:00:0\x0661.123@0000000999999999000", ClockStepMalformed},
      {L"month 13", L"--set-clock=2026-13-17T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {L"month 0", L"--set-clock=2026-00-17T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {L"day 0", L"--set-clock=2026-12-00T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {L"30 February", L"--set-clock=2026-02-30T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {L"29 February of a common year", L"--set-clock=2100-02-29T05:00:01.123@0000000999999999000",
       ClockStepOutOfRange},
      {L"29 February of a leap year", L"--set-clock=2000-02-29T05:00:01.123@0000000999999999000", ClockStepSet},
      {L"hour 24", L"--set-clock=2026-12-17T24:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {L"minute 60", L"--set-clock=2026-12-17T05:60:01.123@0000000999999999000", ClockStepOutOfRange},
      {L"second 60", L"--set-clock=2026-12-17T05:00:60.123@0000000999999999000", ClockStepOutOfRange},
      {L"year 1600", L"--set-clock=1600-12-17T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {L"year 1601", L"--set-clock=1601-01-01T00:00:00.000@0000000999999999000", ClockStepSet},
      {L"year 9999", L"--set-clock=9999-12-31T23:59:59.999@0000000999999999000", ClockStepSet},
      {L"a counter beyond 64 bits", L"--set-clock=2026-12-17T05:00:01.123@9999999999999999999", ClockStepOutOfRange},
      {L"a counter after the step's start", L"--set-clock=2026-12-17T05:00:01.123@0000001000000000001",
       ClockStepFromTheFuture},
      {L"a counter at the step's start", L"--set-clock=2026-12-17T05:00:01.123@0000001000000000000", ClockStepSet},
      {L"a counter a day back", L"--set-clock=2026-12-17T05:00:01.123@0000000136000000000", ClockStepStale},
      {L"a counter a little less than a day back", L"--set-clock=2026-12-17T05:00:01.123@0000000136000010000",
       ClockStepSet},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseClockStepArguments(c.argument, now, hz).status, c.expected) << Narrow(c.name);
  }
}

TEST(StepArgument, OnlyTheStepsOwnArgumentMakesTheStep) {
  struct Case {
    const wchar_t* commandLine;
    bool step;
  } cases[] = {
      {L"\"C:\\Program Files\\TimeSync\\TimeSync.exe\" --set-clock=2026-12-17T05:00:01.123@0000000000000000042", true},
      {L"TimeSync.exe --set-clock=x", true},
      {L"TimeSync.exe \t --set-clock", true},
      {L"\"C:\\Program Files\\TimeSync\\TimeSync.exe\"", false},
      {L"TimeSync.exe", false},
      {L"TimeSync.exe /help", false},
      {L"TimeSync.exe anything --set-clock=2026-12-17T05:00:01.123@0000000000000000042", false},
      {L"TimeSync.exe \"--set-clock=2026-12-17T05:00:01.123@0000000000000000042\"", false},
      {L"\"C:\\a --set-clock=\\TimeSync.exe\"", false},
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsClockStepCommandLine(c.commandLine), c.step) << Narrow(c.commandLine);
  }
}

// Mutations of a valid argument and random text: each is either refused or
// read as exactly the argument that writes it again. Never anything between.
TEST(StepArgument, FuzzedArgumentsAreRefusedOrReadExactly) {
  std::mt19937 random(20261217);
  const std::wstring alphabet = L"0123456789-:T.@= \t\"x\xFF10\x0660";
  const std::wstring valid = ClockStepArgument({2026, 12, 0, 17, 5, 0, 1, 123}, 999'999'999'000);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::wstring text = valid;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : random() % text.size();
      const wchar_t c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0: if (!text.empty()) text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: if (!text.empty()) text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    const ClockStepParse parse = ParseClockStepArguments(text, 1'000'000'000'000, 10'000'000);
    if (parse.status == ClockStepSet) {
      ++accepted;
      ASSERT_EQ(ClockStepArgument(parse.request.fields, parse.request.counter), text);
    } else {
      ASSERT_TRUE(parse.status == ClockStepMalformed || parse.status == ClockStepOutOfRange ||
                  parse.status == ClockStepFromTheFuture || parse.status == ClockStepStale);
    }
  }
  EXPECT_GT(accepted, 0) << "no mutation kept the grammar: the fuzz tried nothing valid";
}

// ---- the step, as a process ---------------------------------------------------

TEST(Step, ExitCodesAndNothingSetOnARefusedArgument) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  const std::int64_t hz = Frequency();
  struct Case {
    const char* name;
    std::wstring arguments;  // built at the run, from the counter then
    DWORD expected;
    std::size_t sets;  // SetLocalTime calls
  };
  auto now = [] { return Counter(); };
  std::vector<Case> cases = {
      {"the current time", ClockStepArgument(FieldsNow(), now()), ClockStepSet, 2},
      {"an hour ahead: Wine refuses", ClockStepArgument(FieldsNow(3600), now()), ClockStepRefused, 1},
      {"malformed", L"--set-clock=2026-12-17", ClockStepMalformed, 0},
      {"a second argument", ClockStepArgument(FieldsNow(), now()) + L" x", ClockStepMalformed, 0},
      {"a date that does not exist", L"--set-clock=2026-02-30T05:00:01.123@0000000000000000001", ClockStepOutOfRange,
       0},
      {"a counter from the future", ClockStepArgument(FieldsNow(), now() + 3600 * hz), ClockStepFromTheFuture, 0},
  };
  if (now() > 2 * 86400 * hz) {
    cases.push_back({"a counter two days back", ClockStepArgument(FieldsNow(), now() - 2 * 86400 * hz),
                     ClockStepStale, 0});
  }
  for (const auto& c : cases) {
    StepRecord record;
    EXPECT_EQ(RunStep(c.arguments), c.expected) << c.name;
    EXPECT_EQ(record.Calls().size(), c.sets) << c.name;
  }
}

TEST(Step, FuzzedArgumentsNeverSetAnything) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  std::mt19937 random(1217);
  const std::wstring valid = ClockStepArgument(FieldsNow(3600), Counter());
  for (int i = 0; i < 12; ++i) {
    // Past the option: a command line without it is the window's, which this
    // test program would take for its own test run.
    std::wstring text = valid;
    const std::size_t at = ClockStepOption.size() + random() % (text.size() - ClockStepOption.size());
    text[at] = L"9:-Tx\xFF10"[random() % 6];
    if (ParseClockStepArguments(text, Counter(), Frequency()).status == ClockStepSet) continue;
    StepRecord record;
    const DWORD code = RunStep(text);
    EXPECT_TRUE(code == ClockStepMalformed || code == ClockStepOutOfRange || code == ClockStepFromTheFuture ||
                code == ClockStepStale)
        << code;
    EXPECT_TRUE(record.Calls().empty());
  }
}

// ---- the program's clock: runas, the wait, the result -------------------------

TEST(ElevatedStep, ResultsOfTheStepStartedByRunas) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  ElevatedStepOsClock os;
  {
    StepRecord record;
    EXPECT_EQ(SetLocalClock(CurrentLocalTime(), os).outcome, SetClockOutcome::Set);
    EXPECT_EQ(record.Calls().size(), 2u);
  }
  {
    StepRecord record;
    const SetClockResult result = SetLocalClock(CurrentLocalTime() + 1.0 / 24, os);
    EXPECT_EQ(result.outcome, SetClockOutcome::NotPermitted) << result.reason;
    EXPECT_EQ(record.Calls().size(), 1u);
  }
  {
    ElevatedStepOsClock missing({}, L"C:\\no such folder\\TimeSync.exe");
    const SetClockResult result = SetLocalClock(CurrentLocalTime(), missing);
    EXPECT_EQ(result.outcome, SetClockOutcome::Failed);
    EXPECT_NE(result.reason.find("设置时间的步骤未能启动"), std::string::npos) << result.reason;
  }
}

// A 3 s stand-in for the UAC prompt: the step sets the value at the click plus
// the time since. Wine takes it only within half a second of its own clock.
TEST(ElevatedStep, TheTimeTheStepWaitedIsAddedToTheTarget) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  StepRecord record(3000);
  ElevatedStepOsClock os;
  const auto started = std::chrono::steady_clock::now();
  const SetClockResult result = SetLocalClock(CurrentLocalTime(), os);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(result.outcome, SetClockOutcome::Set) << result.reason;
  const auto calls = record.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_LT(std::abs(call.error), 0.1) << call.error;
}

// The window is disabled while the step runs and its timer goes on; afterwards
// it is enabled again.
TEST(ElevatedStep, TheWindowTicksWhileTheStepRuns) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  struct Ticks {
    int enabled = 0;
    int disabled = 0;
    int keys = 0;
  };
  static Ticks ticks;
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_TIMER) {
      ++(::IsWindowEnabled(hwnd) ? ticks.enabled : ticks.disabled);
      // A key on its way to the waiting window is not delivered.
      if (ticks.disabled == 1) ::PostMessageW(hwnd, WM_KEYDOWN, VK_RETURN, 1);
    }
    if (message == WM_KEYDOWN) ++ticks.keys;
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
  };
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ClockStepTestWindow";
  ::RegisterClassW(&wc);
  HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"step", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  ::SetTimer(window, 1, 100, nullptr);

  StepRecord record(3000);
  ElevatedStepOsClock os([window] { return static_cast<void*>(window); });
  SetClockResult result;
  RunModally(window, [&] { result = SetLocalClock(CurrentLocalTime(), os); });
  EXPECT_EQ(result.outcome, SetClockOutcome::Set) << result.reason;
  EXPECT_GE(ticks.disabled, 10) << "the window did not tick while the step ran";
  EXPECT_EQ(ticks.enabled, 0);
  EXPECT_EQ(ticks.keys, 0);
  EXPECT_TRUE(::IsWindowEnabled(window));
  ::DestroyWindow(window);
}

// ---- figures ------------------------------------------------------------------

struct Summary {
  double min, median, mean, max, maxAbs;
};

Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0, maxAbs = 0;
  for (double x : v) {
    sum += x;
    maxAbs = std::max(maxAbs, std::abs(x));
  }
  return {v.front(), v[v.size() / 2], sum / static_cast<double>(v.size()), v.back(), maxAbs};
}

// error = what the step hands to SetLocalTime (its second, final call) - the
// local time at that call, for a target taken as the true local time at the
// click; with no delay and with a 3 s stand-in for the UAC prompt.
int Bench(int runs) {
  if (HoldsClockCapability()) {
    std::puts("run inside tests/osclock/without-clock-capability");
    return 1;
  }
  std::printf("%-8s %5s %9s %9s %9s %9s %9s %9s\n", "delay", "runs", "min", "median", "mean", "max", "max|e|",
              "accepted");
  for (unsigned delay : {0u, 3000u}) {
    std::vector<double> errors;
    int acceptedRuns = 0;
    for (int i = 0; i < runs; ++i) {
      StepRecord record(delay);
      ElevatedStepOsClock os;
      const SetClockResult result = SetLocalClock(CurrentLocalTime(), os);
      const auto calls = record.Calls();
      if (calls.empty()) {
        std::printf("run %d: no SetLocalTime call (%s)\n", i, result.reason.c_str());
        continue;
      }
      errors.push_back(calls.back().error);
      acceptedRuns += result.outcome == SetClockOutcome::Set;
    }
    if (errors.empty()) continue;
    const Summary s = Summarize(errors);
    std::printf("%-8s %5zu %+9.4f %+9.4f %+9.4f %+9.4f %9.4f %5d/%zu\n", delay ? "3 s" : "none", errors.size(),
                s.min, s.median, s.mean, s.max, s.maxAbs, acceptedRuns, errors.size());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool dllSearchRestricted = ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
  if (IsClockStepCommandLine(::GetCommandLineW())) {
    return static_cast<int>(RunClockStep(::GetCommandLineW(), dllSearchRestricted, TestStepParts()));
  }
  if (argc == 3 && std::wstring(argv[1]) == L"--bench") return Bench(std::max(1, _wtoi(argv[2])));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
