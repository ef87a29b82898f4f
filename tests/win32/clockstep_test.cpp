// The clock step and the program's wait for it, under real Wine. This test
// program is also its own clock step (as TimeSync.exe is): started with the
// step's argument, it runs RunClockStep with two test-only parts read from its
// environment, which the shipped program never reads:
//   TIMESYNC_TEST_STEP_DELAY_MS  a stand-in for the time a UAC prompt takes
//   TIMESYNC_TEST_STEP_LIMIT_MS  how soon after its start the step may change the clock
//   TIMESYNC_TEST_STEP_RECORD    a file that gets one line per SetLocalTime call:
//                                "set <target - local time at the call, s> <accepted>"
// The grammar of the argument itself is tested in every build
// (tests/clock/clockstepargs_test.cpp).
// Wine has no UAC: "runas" starts the step at once, and Wine's SetLocalTime
// takes a change of less than half a second (as a no-op) and refuses any
// larger one, so the current time is accepted and an hour off is refused.
//   win32_clockstep_tests [gtest options]
//   win32_clockstep_tests --bench RUNS      (bench/clockstep-accuracy.sh)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
#include "winsupport/programpath.h"

namespace {

constexpr const wchar_t* DelayVariable = L"TIMESYNC_TEST_STEP_DELAY_MS";
constexpr const wchar_t* LimitVariable = L"TIMESYNC_TEST_STEP_LIMIT_MS";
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
  const std::wstring limit = Environment(LimitVariable);
  if (!limit.empty()) parts.applyLimit = std::chrono::milliseconds(std::wcstoul(limit.c_str(), nullptr, 10));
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

// A record file of its own, removed with it; the variables set for the steps
// this process starts.
class StepRecord {
 public:
  // limitMs: 0 for the step's own limit.
  explicit StepRecord(unsigned delayMs = 0, unsigned limitMs = 0) {
    path_ = std::filesystem::temp_directory_path() /
            ("timesync-step-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial_) + ".txt");
    std::filesystem::remove(path_);
    ::SetEnvironmentVariableW(RecordVariable, path_.wstring().c_str());
    ::SetEnvironmentVariableW(DelayVariable, delayMs ? std::to_wstring(delayMs).c_str() : nullptr);
    ::SetEnvironmentVariableW(LimitVariable, limitMs ? std::to_wstring(limitMs).c_str() : nullptr);
  }
  ~StepRecord() {
    ::SetEnvironmentVariableW(RecordVariable, nullptr);
    ::SetEnvironmentVariableW(DelayVariable, nullptr);
    ::SetEnvironmentVariableW(LimitVariable, nullptr);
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
  std::wstring commandLine = L"\"" + winsupport::ProgramPath() + L"\" " + arguments;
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

// ---- the step, as a process ---------------------------------------------------

TEST(Step, ExitCodesAndNothingSetOnARefusedArgument) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  const std::int64_t hz = Frequency();
  struct Case {
    const char* name;
    std::wstring arguments;  // built at the run, from the counter then
    DWORD expected;
    std::size_t sets;  // SetLocalTime calls
    unsigned delayMs = 0, limitMs = 0;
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
      // The step held up past its limit changes nothing; within it, it does.
      {"the change reached past the limit", ClockStepArgument(FieldsNow(), now()), ClockStepLate, 0, 2000, 500},
      {"the change reached within the limit", ClockStepArgument(FieldsNow(), now()), ClockStepSet, 2, 500, 10000},
  };
  if (now() > 2 * 86400 * hz) {
    cases.push_back({"a counter two days back", ClockStepArgument(FieldsNow(), now() - 2 * 86400 * hz),
                     ClockStepStale, 0});
  }
  for (const auto& c : cases) {
    StepRecord record(c.delayMs, c.limitMs);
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
    // Held up past its limit, the step gives up and says so.
    StepRecord record(2000, 500);
    const SetClockResult result = SetLocalClock(CurrentLocalTime(), os);
    EXPECT_EQ(result.outcome, SetClockOutcome::Failed);
    EXPECT_NE(result.reason.find("已放弃更改（代码 24）"), std::string::npos) << result.reason;
    EXPECT_TRUE(record.Calls().empty());
  }
  {
    ElevatedStepOsClock missing({}, L"C:\\no such folder\\TimeSync.exe");
    const SetClockResult result = SetLocalClock(CurrentLocalTime(), missing);
    EXPECT_EQ(result.outcome, SetClockOutcome::Failed);
    EXPECT_NE(result.reason.find("设置时间的步骤未能启动"), std::string::npos) << result.reason;
  }
}

// A step that outlasts the program's wait may still change the clock after
// the program gave up: the program says that the outcome is unknown, and the
// step here indeed sets the clock afterwards.
TEST(ElevatedStep, AStepOutlastingTheWaitIsReportedAsOfUnknownOutcome) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  StepRecord record(3000);
  ElevatedStepOsClock os({}, {}, std::chrono::milliseconds(500));
  const SetClockResult result = SetLocalClock(CurrentLocalTime(), os);
  EXPECT_EQ(result.outcome, SetClockOutcome::Unknown);
  EXPECT_EQ(result.reason, ClockStepOverdueText);
  EXPECT_EQ(result.reason.rfind("设置时间的步骤没有按时结束，", 0), 0u) << result.reason;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (record.Calls().size() < 2 && std::chrono::steady_clock::now() < until) ::Sleep(50);
  EXPECT_EQ(record.Calls().size(), 2u) << "the step did not go on to set the clock";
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

// The window's control is disabled while the step runs and its timer goes on;
// afterwards it is enabled again.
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
      ++(::IsWindowEnabled(::GetWindow(hwnd, GW_CHILD)) ? ticks.enabled : ticks.disabled);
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
  HWND control = ::CreateWindowExW(0, L"BUTTON", L"ok", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 60, 20, window,
                                   nullptr, wc.hInstance, nullptr);
  ASSERT_NE(control, nullptr);
  ::SetTimer(window, 1, 100, nullptr);

  StepRecord record(3000);
  ElevatedStepOsClock os([window] { return static_cast<void*>(window); });
  SetClockResult result;
  RunModally(window, nullptr, [&] { result = SetLocalClock(CurrentLocalTime(), os); });
  EXPECT_EQ(result.outcome, SetClockOutcome::Set) << result.reason;
  EXPECT_GE(ticks.disabled, 10) << "the window did not tick while the step ran";
  EXPECT_EQ(ticks.enabled, 0);
  EXPECT_EQ(ticks.keys, 0);
  EXPECT_TRUE(::IsWindowEnabled(control));
  ::DestroyWindow(window);
}

// ---- telling the desktop -------------------------------------------------------

// Top-level windows of this process, each on a thread of its own, each taking
// delayMs over every WM_TIMECHANGE (slow, not hung: each thread goes back to
// its queue after it). Told() counts the messages they have handled.
class SlowWindows {
 public:
  SlowWindows(int count, DWORD delayMs) : delayMs_(delayMs) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Procedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ClockStepSlowWindow";
    ::RegisterClassW(&wc);
    for (int i = 0; i < count; ++i) {
      Slot& slot = slots_.emplace_back();
      slot.owner = this;
      slot.ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      slot.thread = ::CreateThread(nullptr, 0, Thread, &slot, 0, nullptr);
    }
    for (Slot& slot : slots_) {
      if (slot.thread) ::WaitForSingleObject(slot.ready, 30000);
    }
  }
  ~SlowWindows() {
    for (Slot& slot : slots_) {
      if (slot.window) ::PostMessageW(slot.window, WM_CLOSE, 0, 0);
    }
    for (Slot& slot : slots_) {
      if (slot.thread) {
        ::WaitForSingleObject(slot.thread, 30000);
        ::CloseHandle(slot.thread);
      }
      ::CloseHandle(slot.ready);
    }
  }
  int Windows() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.window; }));
  }
  int Told() const { return told_.load(); }

 private:
  struct Slot {
    SlowWindows* owner = nullptr;
    HANDLE ready = nullptr;
    HANDLE thread = nullptr;
    HWND window = nullptr;
  };

  static DWORD WINAPI Thread(void* parameter) {
    Slot& slot = *static_cast<Slot*>(parameter);
    slot.window = ::CreateWindowExW(0, L"ClockStepSlowWindow", L"slow", WS_OVERLAPPED, 0, 0, 50, 50, nullptr,
                                    nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (slot.window) ::SetWindowLongPtrW(slot.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(slot.owner));
    ::SetEvent(slot.ready);
    MSG message;
    while (slot.window && ::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    return 0;
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* owner = reinterpret_cast<SlowWindows*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_TIMECHANGE && owner) {
      ::Sleep(owner->delayMs_);
      ++owner->told_;
      return 0;
    }
    if (message == WM_DESTROY) ::PostQuitMessage(0);
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  DWORD delayMs_;
  std::atomic<int> told_{0};
  std::deque<Slot> slots_;
};

// Each slow window is asked at once, not after the one before it has answered:
// all of them answer within the limit, however many there are.
TEST(Step, TheBroadcastWaitsOnNoOneWindow) {
  SlowWindows slow(10, 1500);
  ASSERT_EQ(slow.Windows(), 10);
  const std::size_t answered = TellTopLevelWindowsTimeChanged(std::chrono::seconds(20));
  EXPECT_EQ(slow.Told(), 10);
  EXPECT_GE(answered, 10u);
}

// The step ends a few seconds after the change; ten windows that take 1.5 s
// each would keep a window-by-window broadcast well beyond that. Every one of
// them is told all the same (a refused change is broadcast too).
TEST(Step, EverySlowWindowIsToldOfTheChange) {
  ASSERT_FALSE(HoldsClockCapability()) << "run inside tests/osclock/without-clock-capability";
  SlowWindows slow(10, 1500);
  ASSERT_EQ(slow.Windows(), 10);
  StepRecord record;
  EXPECT_EQ(RunStep(ClockStepArgument(FieldsNow(3600), Counter())), ClockStepRefused);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slow.Told() < 10 && std::chrono::steady_clock::now() < until) ::Sleep(50);
  EXPECT_EQ(slow.Told(), 10);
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
  // The step's own argument makes this program the step; any other command
  // line is a test run (TimeSync.exe takes every argument for the step's).
  if (ArgumentsOf(::GetCommandLineW()).starts_with(ClockStepOption)) {
    return static_cast<int>(RunClockStep(::GetCommandLineW(), dllSearchRestricted, TestStepParts()));
  }
  if (argc == 3 && std::wstring(argv[1]) == L"--bench") return Bench(std::max(1, _wtoi(argv[2])));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
