// What the program and its elevated clock step do, under real Wine: the local
// time it shows is Windows' own, a change of the clock across a daylight-saving
// boundary lands on the time asked for, and the browser is started from its
// full path with the page's address.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock/osclock_windows.h"
#include "tests/clock/at.h"
#include "ui/win32/browser.h"
#include "ui/win32/controls.h"
#include "ui/win32/widetext.h"
#include "winsupport/handles.h"
#include "winsupport/programpath.h"

namespace {

double SecondsOf(TDateTime t) { return t * 86400.0; }

TDateTime ValueOf(const SYSTEMTIME& st) {
  return At(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
}

// ---- local time -----------------------------------------------------------

// Run with TZ naming a zone other than Wine's own: the C runtime then keeps a
// local time of its own, which the program must not show.
TEST(LocalTime, IsWindowsOwnWhateverTzSays) {
  ASSERT_NE(std::getenv("TZ"), nullptr) << "run with TZ set";
  SYSTEMTIME windows{};
  ::GetLocalTime(&windows);
  const TDateTime shown = CurrentLocalTime();
  EXPECT_LT(std::abs(SecondsOf(shown - ValueOf(windows))), 2.0);

  // The C runtime's local time under this TZ is another one (else the run
  // would show nothing).
  const std::time_t now = std::time(nullptr);
  std::tm runtime{};
  localtime_s(&runtime, &now);
  const TDateTime runtimeLocal =
      At(runtime.tm_year + 1900, runtime.tm_mon + 1, runtime.tm_mday, runtime.tm_hour, runtime.tm_min);
  EXPECT_GT(std::abs(SecondsOf(runtimeLocal - ValueOf(windows))), 600.0)
      << "the C runtime agrees with Windows under this TZ";
}

TEST(LocalTime, HasMilliseconds) {
  // Over a few readings at least one falls off a whole second.
  bool fraction = false;
  for (int i = 0; i < 20 && !fraction; ++i) {
    fraction = SplitTime(CurrentLocalTime()).millisecond != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  EXPECT_TRUE(fraction);
}

// ---- daylight saving time ---------------------------------------------------

TDateTime ValueOf(const SystemTimeFields& f) {
  return At(f.wYear, f.wMonth, f.wDay, f.wHour, f.wMinute, f.wSecond, f.wMilliseconds);
}

long long TicksOf(const SYSTEMTIME& st) {
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  return static_cast<long long>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

SYSTEMTIME SystemTimeOfTicks(long long ticks) {
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<ULONGLONG>(ticks) >> 32)};
  SYSTEMTIME st{};
  ::FileTimeToSystemTime(&ft, &st);
  return st;
}

// The local time of a UTC instant in this process's zone (Wine's, from TZ).
SYSTEMTIME LocalOf(const SYSTEMTIME& utc) {
  SYSTEMTIME local{};
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return local;
}

// A clock that sets itself by the rule SetLocalTime documents: the local time
// is turned into UTC with the zone's offset in force at the clock's current
// instant, not at the new one. It records every call.
class ClockByWindowsRule {
 public:
  explicit ClockByWindowsRule(TDateTime utc, bool accepts = true)
      : utcTicks_(TicksOf(SystemTimeOf(utc))), accepts_(accepts) {}

  bool Set(const SystemTimeFields& fields) {
    calls.push_back(fields);
    if (!accepts_) return false;
    const SYSTEMTIME utcNow = SystemTimeOfTicks(utcTicks_);
    const long long offsetNow = TicksOf(LocalOf(utcNow)) - utcTicks_;
    utcTicks_ = TicksOf(SystemTimeOf(ValueOf(fields))) - offsetNow;
    return true;
  }
  TDateTime LocalTime() const { return ValueOf(LocalOf(SystemTimeOfTicks(utcTicks_))); }

  std::vector<SystemTimeFields> calls;

 private:
  long long utcTicks_;
  bool accepts_;
};

// Run with TZ=Europe/Berlin: UTC+1 in winter, UTC+2 in summer.
TEST(DaylightSaving, TheZoneHasDaylightSavingTime) {
  const TDateTime winterUtc = At(2026, 1, 15, 11), summerUtc = At(2026, 7, 15, 10);
  const double winterOffset = SecondsOf(ValueOf(LocalOf(SystemTimeOf(winterUtc))) - winterUtc);
  const double summerOffset = SecondsOf(ValueOf(LocalOf(SystemTimeOf(summerUtc))) - summerUtc);
  EXPECT_NEAR(summerOffset - winterOffset, 3600.0, 1.0) << "run with TZ=Europe/Berlin";
}

TEST(DaylightSaving, AChangeLandsOnTheLocalTimeAskedFor) {
  struct Case {
    const char* name;
    TDateTime clockUtc;
    TDateTime target;  // local
  } cases[] = {
      {"winter to summer", At(2026, 1, 15, 11), At(2026, 7, 15, 12, 0, 0)},
      {"summer to winter", At(2026, 7, 15, 10), At(2026, 1, 15, 12, 0, 0)},
      {"just across the spring change", At(2026, 3, 29, 0, 59), At(2026, 3, 29, 3, 30, 15, 250)},
      {"within winter", At(2026, 1, 15, 11), At(2026, 2, 1, 8, 30)},
      {"within summer", At(2026, 7, 15, 10), At(2026, 8, 1, 8, 30)},
  };
  const ClockMoment click = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    ClockByWindowsRule clock(c.clockUtc);
    WindowsOsClock os([&clock](const SystemTimeFields& f) { return clock.Set(f); }, [click] { return click; });
    EXPECT_EQ(os.SetLocalTime(SystemTimeFieldsOf(c.target), click).outcome, SetClockOutcome::Set) << c.name;
    EXPECT_NEAR(SecondsOf(clock.LocalTime() - c.target), 0.0, 0.001) << c.name;
    for (const auto& call : clock.calls) EXPECT_EQ(call, SystemTimeFieldsOf(c.target)) << c.name;
  }
}

TEST(DaylightSaving, ARefusedChangeIsNotTriedAgain) {
  ClockByWindowsRule clock(At(2026, 1, 15, 11), /*accepts=*/false);
  WindowsOsClock os([&clock](const SystemTimeFields& f) { return clock.Set(f); });
  EXPECT_EQ(os.SetLocalTime(SystemTimeFieldsOf(At(2026, 7, 15, 12)), std::chrono::steady_clock::now()).outcome,
            SetClockOutcome::NotPermitted);
  EXPECT_EQ(clock.calls.size(), 1u);
}

// ---- the browser --------------------------------------------------------------

std::filesystem::path FolderOfThisProgram() {
  return std::filesystem::path(winsupport::ProgramPath()).parent_path();
}

std::optional<std::wstring> RegistryDefault(HKEY root, const wchar_t* key) {
  wchar_t value[1024] = L"";
  DWORD bytes = sizeof value;
  if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

void SetRegistryDefault(HKEY root, const wchar_t* key, const std::optional<std::wstring>& value) {
  if (!value) {
    ::RegDeleteKeyW(root, key);
    return;
  }
  winsupport::UniqueRegistryKey opened;
  ASSERT_EQ(::RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, opened.Receive(), nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(opened.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
}

constexpr const wchar_t* AppPathsKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
constexpr const wchar_t* HttpOpenKey = L"SOFTWARE\\Classes\\http\\shell\\open\\command";

std::string StartReport(const std::filesystem::path& program) {
  std::ifstream in(std::filesystem::path(program.wstring() + L".started"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies of record_start.exe stand in for the browsers: one registered in
// App Paths, one as the http handler, and one named IExplore.EXE planted in
// the current folder, where a lookup by bare name would find it.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    savedAppPath_ = RegistryDefault(HKEY_LOCAL_MACHINE, AppPathsKey);
    savedHttpOpen_ = RegistryDefault(HKEY_LOCAL_MACHINE, HttpOpenKey);
    savedCurrent_ = std::filesystem::current_path();
    // One folder per test: a started copy may still hold the last one as its current folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("timesync-browser-" + std::to_string(::GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const auto recorder = FolderOfThisProgram() / "record_start.exe";
    for (const char* sub : {"registered", "default", "current"}) std::filesystem::create_directories(folder_ / sub);
    // Not named iexplore.exe: Wine would start its own builtin program of that name.
    registered_ = folder_ / "registered" / "browser.exe";
    default_ = folder_ / "default" / "browser.exe";
    planted_ = folder_ / "current" / "IExplore.EXE";
    for (const auto& copy : {registered_, default_, planted_}) std::filesystem::copy_file(recorder, copy);
    std::filesystem::current_path(folder_ / "current");
    SetRegistryDefault(HKEY_LOCAL_MACHINE, HttpOpenKey, L"\"" + default_.wstring() + L"\" \"%1\"");
  }
  void TearDown() override {
    SetRegistryDefault(HKEY_LOCAL_MACHINE, AppPathsKey, savedAppPath_);
    SetRegistryDefault(HKEY_LOCAL_MACHINE, HttpOpenKey, savedHttpOpen_);
    std::filesystem::current_path(savedCurrent_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // The report of the program that started, once one has.
  std::string WaitForStart(const std::filesystem::path& program) {
    auto complete = [&] {
      const std::string report = StartReport(program);
      return std::count(report.begin(), report.end(), '\n') == 2;
    };
    for (int i = 0; i < 300 && !complete(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return StartReport(program);
  }

  std::optional<std::wstring> savedAppPath_, savedHttpOpen_;
  std::filesystem::path savedCurrent_, folder_, registered_, default_, planted_;
};

TEST_F(Browser, StartsTheRegisteredBrowserByItsFullPath) {
  SetRegistryDefault(HKEY_LOCAL_MACHINE, AppPathsKey, registered_.wstring());
  const auto paths = BrowserPaths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], registered_.wstring());
  ASSERT_TRUE(OpenInBrowser(L"http://127.0.0.1:8086/soft/002.htm"));
  const std::string report = WaitForStart(registered_);
  EXPECT_EQ(report.substr(0, report.find('\n')), Utf8FromWide(registered_.wstring())) << report;
  EXPECT_NE(report.find("\"http://127.0.0.1:8086/soft/002.htm\""), std::string::npos) << report;
  EXPECT_EQ(StartReport(planted_), "") << "the IExplore.EXE in the current folder ran";
  EXPECT_EQ(StartReport(default_), "");
  // Which route started it: Explorer (the desktop shell's ShellExecute) or this
  // process (the fallback, where no desktop shell answers).
  std::cout << "started by " << report.substr(report.rfind('\n') + 1) << "\n";
}

TEST_F(Browser, WithoutARegistrationStartsTheDefaultBrowserForHttp) {
  SetRegistryDefault(HKEY_LOCAL_MACHINE, AppPathsKey, std::nullopt);
  const auto paths = BrowserPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], default_.wstring());
  ASSERT_TRUE(OpenInBrowser(L"http://127.0.0.1:8086/soft/002.htm"));
  const std::string report = WaitForStart(default_);
  EXPECT_EQ(report.substr(0, report.find('\n')), Utf8FromWide(default_.wstring())) << report;
  EXPECT_NE(report.find("\"http://127.0.0.1:8086/soft/002.htm\""), std::string::npos) << report;
  EXPECT_EQ(StartReport(planted_), "") << "the IExplore.EXE in the current folder ran";
}

TEST_F(Browser, ARegistrationByBareNameOrOfAMissingFileIsPassedOver) {
  const std::wstring registrations[] = {L"IExplore.EXE", L"iexplore.exe", (folder_ / "missing.exe").wstring(),
                                        (folder_ / "registered").wstring()};
  for (const auto& registration : registrations) {
    SetRegistryDefault(HKEY_LOCAL_MACHINE, AppPathsKey, registration);
    const auto paths = BrowserPaths();
    ASSERT_EQ(paths.size(), 1u) << Utf8FromWide(registration);
    EXPECT_EQ(paths[0], default_.wstring()) << Utf8FromWide(registration);
  }
  EXPECT_FALSE(StartUnelevated(L"IExplore.EXE", L"x"));
  EXPECT_EQ(StartReport(planted_), "");
}

}  // namespace
