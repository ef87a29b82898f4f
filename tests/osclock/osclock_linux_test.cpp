// The Linux clock against a fake timedated on a private dbus-daemon, never the
// system bus. The whole executable runs with CAP_SYS_TIME dropped (capsh), and
// main() refuses to run any test unless it really is dropped: the fallback's
// call to set the clock must be refused, whatever a fault in the code under test
// does.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "clock/osclock_linux.h"
#include "tests/clock/zonefortest.h"
#include "tests/osclock/privatebus.h"

namespace {

class LinuxOsClockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty())
        << "dbus-daemon did not start: "
        << FileText(bus_.DaemonLog());
  }

  // A fallback that records what it was asked and answers `answer`.
  LinuxOsClock::RealtimeSetter RecordingFallback(SetClockResult answer = {SetClockOutcome::Set, {}}) {
    return [this, answer](std::int64_t usec) {
      fallbackCalls_.push_back(usec);
      return answer;
    };
  }

  PrivateBus bus_;
  std::vector<std::int64_t> fallbackCalls_;
};

constexpr SystemTimeFields Fields(int y, int mo, int d, int h, int mi, int s, int ms) {
  return SystemTimeFields{static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(mo), 0,
                          static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(h),
                          static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s),
                          static_cast<std::uint16_t>(ms)};
}

// The local fields of an instant in the machine's zone, to the millisecond.
SystemTimeFields LocalFieldsAt(long long usecUtc) {
  const std::time_t seconds = static_cast<std::time_t>(usecUtc / 1'000'000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return Fields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(usecUtc / 1000 % 1000));
}

// Clock readings of the test's choosing: the clock is asked 1.5 s after the
// value was taken, with the realtime clock at 2023-11-14 22:13:20 UTC then.
constexpr ClockMoment TakenAt = ClockMoment{} + std::chrono::hours(1000);
constexpr long long Late = 1'500'000;
constexpr long long RealtimeAtCall = 1'700'000'000'000'000LL;
ClockReadings FixedClocks() { return {TakenAt + std::chrono::microseconds(Late), RealtimeAtCall}; }

// The step sent for a value taken at TakenAt that names the instant usecUtc.
constexpr long long StepFor(long long usecUtc) { return usecUtc + Late - RealtimeAtCall; }

// What is sent is a step: the local fields read in the machine's zone, plus the
// time since they were taken, less the realtime clock at the call.
TEST_F(LinuxOsClockTest, SendsTheLocalFieldsAsAnInstantOfTheMachinesZone) {
  struct Case {
    const char* zone;
    SystemTimeFields fields;
    long long usecUtc;
  };
  const Case cases[] = {
      // 2010-02-03 04:05:06 UTC is 1265169906 s after the epoch.
      {"UTC", Fields(2010, 2, 3, 4, 5, 6, 789), 1265169906'789000LL},
      {"Asia/Shanghai", Fields(2010, 2, 3, 4, 5, 6, 789), 1265169906'789000LL - 8 * 3600'000000LL},
      // Summer time in Berlin: two hours ahead of UTC, not one.
      {"Europe/Berlin", Fields(2010, 7, 1, 12, 0, 0, 0), 1277985600'000000LL - 2 * 3600'000000LL},
      {"Europe/Berlin", Fields(2010, 1, 1, 12, 0, 0, 0), 1262347200'000000LL - 1 * 3600'000000LL},
      {"Asia/Shanghai", Fields(2010, 2, 3, 0, 0, 0, 999), 1265155200'999000LL - 8 * 3600'000000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.usecUtc));
    ZoneForTest zone(c.zone);
    FakeTimedated timedated(bus_.Address(), "accept");
    ASSERT_TRUE(timedated.Ready());
    LinuxOsClock clock(bus_.Address(), RecordingFallback(), FixedClocks);

    EXPECT_EQ(clock.SetLocalTime(c.fields, TakenAt).outcome, SetClockOutcome::Set);

    const std::optional<SetTimeCall> call = timedated.TakeCall();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->usec, StepFor(c.usecUtc));
    EXPECT_EQ(call->relative, 1);
    EXPECT_EQ(call->interactive, 1);
    EXPECT_EQ(call->allowInteractiveAuthorization, 1);
  }
  EXPECT_TRUE(fallbackCalls_.empty());
}

// With the real clocks and timedated's way of applying a step: however long
// polkit takes, the clock it sets is the value at the click plus the time
// since, to within 50 ms. Sent as an absolute instant, the 3 s case would be
// 3 s behind.
TEST_F(LinuxOsClockTest, TheClockSetIsTheValuePlusTheTimeSinceHoweverLongPolkitTakes) {
  ZoneForTest zone("Asia/Shanghai");
  constexpr long long Ms = 1000;
  struct Case {
    const char* what;
    int polkitDelayMs;
    long long takenAgo;  // how long before the call the value was taken, µs
    long long ahead;     // how far the value is ahead of the machine's clock, µs
  };
  const Case cases[] = {
      // Never the machine's time to the microsecond: a step of 0 timedated
      // takes as done without asking polkit.
      {"a quarter second ahead, polkit answers at once", 0, 0, 250 * Ms},
      {"a quarter second ahead, polkit answers after 3 s", 3000, 0, 250 * Ms},
      {"a quarter second behind, taken 2 s before the call, polkit answers after 3 s", 3000, 2000 * Ms, -250 * Ms},
      {"an hour behind, taken 2 s before, polkit answers after 3 s", 3000, 2000 * Ms, -3600'000 * Ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTimedated timedated(bus_.Address(), "accept", c.polkitDelayMs);
    ASSERT_TRUE(timedated.Ready());
    LinuxOsClock clock(bus_.Address(), RecordingFallback());
    const ClockReadings now = ReadClocks();
    const ClockMoment takenAt = now.steady - std::chrono::microseconds(c.takenAgo);
    // The value as the clock showed it then (cut to the millisecond).
    const long long value = now.realtimeUsec - c.takenAgo + c.ahead;

    EXPECT_EQ(clock.SetLocalTime(LocalFieldsAt(value), takenAt).outcome, SetClockOutcome::Set);

    const std::optional<SetTimeCall> call = timedated.TakeCall();
    ASSERT_TRUE(call.has_value());
    ASSERT_TRUE(call->applied && call->appliedAt);
    EXPECT_GE(*call->appliedAt - call->received, c.polkitDelayMs * Ms) << "polkit's answer came first";
    const long long realAtTaken = now.realtimeUsec - c.takenAgo;
    const long long valuePlusTimeSince = value / 1000 * 1000 + (*call->appliedAt - realAtTaken);
    EXPECT_NEAR(static_cast<double>(*call->applied), static_cast<double>(valuePlusTimeSince), 50 * Ms);
  }
  EXPECT_TRUE(fallbackCalls_.empty());
}

// A refusal by timedated is the answer, told apart by why: no fallback to
// setting the clock directly.
TEST_F(LinuxOsClockTest, ErrorReplySaysWhyTheClockWasNotSet) {
  struct Case {
    const char* mode;
    SetClockOutcome outcome;
    const char* reason;
  };
  const Case cases[] = {
      {"deny", SetClockOutcome::NotPermitted, "Permission denied"},
      {"auth-required", SetClockOutcome::NotPermitted, "Interactive authentication required."},
      {"cancelled", SetClockOutcome::NotPermitted, "Authentication dialog was dismissed by the user"},
      {"unauthorized", SetClockOutcome::NotPermitted, "Not authorized"},
      {"ntp", SetClockOutcome::AutomaticSyncOn, "Automatic time synchronization is enabled"},
      {"noreply", SetClockOutcome::TimedOut, "Method call timed out"},
      {"invalid", SetClockOutcome::InvalidTime, "Invalid time"},
      {"failed", SetClockOutcome::SystemError, "Failed to set time: the RTC said <b>no</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeTimedated timedated(bus_.Address(), c.mode);
    ASSERT_TRUE(timedated.Ready());
    LinuxOsClock clock(bus_.Address(), RecordingFallback());

    const SetClockResult result = clock.SetLocalTime(Fields(2010, 2, 3, 4, 5, 6, 0), std::chrono::steady_clock::now());

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_TRUE(timedated.TakeCall().has_value());
  }
  EXPECT_TRUE(fallbackCalls_.empty());
}

// Without timedated on the bus, or without a bus, the fallback decides (handed
// the same step), and its answer (with its reason) is the answer.
TEST_F(LinuxOsClockTest, WithoutTimedatedTheFallbackSetsTheClock) {
  ZoneForTest zone("Asia/Shanghai");
  struct Case {
    const char* what;
    std::string address;
    SetClockResult fallbackAnswer;
  };
  const Case cases[] = {
      {"name has no owner, fallback accepts", bus_.Address(), {SetClockOutcome::Set, {}}},
      {"name has no owner, fallback refuses", bus_.Address(), {SetClockOutcome::Failed, "Operation not permitted"}},
      {"no bus at all", bus_.MissingSocketAddress(), {SetClockOutcome::Set, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fallbackCalls_.clear();
    LinuxOsClock clock(c.address, RecordingFallback(c.fallbackAnswer), FixedClocks);

    const SetClockResult result = clock.SetLocalTime(Fields(2010, 2, 3, 4, 5, 6, 789), TakenAt);

    EXPECT_EQ(result.outcome, c.fallbackAnswer.outcome);
    EXPECT_EQ(result.reason, c.fallbackAnswer.reason);
    EXPECT_EQ(fallbackCalls_, std::vector<std::int64_t>{StepFor(1265169906'789000LL - 8 * 3600'000000LL)});
  }
}

TEST_F(LinuxOsClockTest, WithoutTimedatedAndWithoutFallbackNotSet) {
  LinuxOsClock clock(bus_.Address(), nullptr);
  EXPECT_EQ(clock.SetLocalTime(Fields(2010, 2, 3, 4, 5, 6, 0), std::chrono::steady_clock::now()).outcome,
            SetClockOutcome::ServiceMissing);
}

// Converts a few local times with mktime's own guess (tm_isdst = -1), so that
// the reading under test follows a winter or a summer time.
void LeaveMktimeAfter(int month) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = 15;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  std::mktime(&local);
}

// Daylight saving time in Berlin, 2024: at 02:00 on 31 March the clocks jump to
// 03:00 (the hour between does not exist); at 03:00 on 27 October they go back
// to 02:00 (the hour from 02:00 exists twice, first in summer time).
TEST_F(LinuxOsClockTest, BerlinGapIsRefusedAndOverlapTakesSummerTime) {
  ZoneForTest zone("Europe/Berlin");
  constexpr long long Second = 1'000'000;
  struct Case {
    const char* what;
    SystemTimeFields fields;
    std::optional<long long> usecUtc;  // empty: refused as nonexistent
  };
  const Case cases[] = {
      {"last second before the gap", Fields(2024, 3, 31, 1, 59, 59, 0), (1711846800LL - 1) * Second},
      {"gap begins", Fields(2024, 3, 31, 2, 0, 0, 0), std::nullopt},
      {"inside the gap", Fields(2024, 3, 31, 2, 30, 0, 0), std::nullopt},
      {"gap ends", Fields(2024, 3, 31, 2, 59, 59, 999), std::nullopt},
      {"summer time begins", Fields(2024, 3, 31, 3, 0, 0, 0), 1711846800LL * Second},
      {"summer time, before the overlap", Fields(2024, 10, 27, 1, 59, 59, 0), 1729987199LL * Second},
      {"overlap begins: summer time", Fields(2024, 10, 27, 2, 0, 0, 0), 1729987200LL * Second},
      {"inside the overlap: summer time", Fields(2024, 10, 27, 2, 30, 0, 250), (1729987200LL + 1800) * Second + 250'000},
      {"overlap ends: summer time", Fields(2024, 10, 27, 2, 59, 59, 0), (1729987200LL + 3599) * Second},
      {"winter time after the overlap", Fields(2024, 10, 27, 3, 0, 0, 0), 1729994400LL * Second},
  };
  FakeTimedated timedated(bus_.Address(), "accept");
  ASSERT_TRUE(timedated.Ready());
  LinuxOsClock clock(bus_.Address(), RecordingFallback(), FixedClocks);
  for (const Case& c : cases) {
    for (const int primedMonth : {1, 7}) {
      SCOPED_TRACE(std::string(c.what) + (primedMonth == 1 ? ", after a winter time" : ", after a summer time"));
      LeaveMktimeAfter(primedMonth);

      const SetClockResult result = clock.SetLocalTime(c.fields, TakenAt);

      if (!c.usecUtc) {
        EXPECT_EQ(result.outcome, SetClockOutcome::NonexistentLocalTime);
        EXPECT_FALSE(timedated.TakeCall(200).has_value()) << "nobody is asked";
        continue;
      }
      EXPECT_EQ(result.outcome, SetClockOutcome::Set);
      const std::optional<SetTimeCall> call = timedated.TakeCall();
      ASSERT_TRUE(call.has_value());
      EXPECT_EQ(call->usec, StepFor(*c.usecUtc));
    }
  }
  EXPECT_TRUE(fallbackCalls_.empty());
}

// Fields that name no moment are refused before anyone is asked (mktime would
// quietly move 30 February to March).
TEST_F(LinuxOsClockTest, InvalidFieldsAreRefusedWithoutAskingAnyone) {
  const SystemTimeFields cases[] = {
      Fields(0, 0, 0, 0, 0, 0, 0),        // a value before year 1 splits to zeros
      Fields(10000, 1, 1, 0, 0, 0, 0),    // past the last valid year
      Fields(2010, 2, 30, 12, 0, 0, 0),   // no such day
      Fields(2010, 13, 1, 12, 0, 0, 0),   // no such month
      Fields(2010, 2, 3, 24, 0, 0, 0),    // hour 24
      Fields(2010, 2, 3, 4, 60, 0, 0),
      Fields(2010, 2, 3, 4, 5, 60, 0),
      Fields(2010, 2, 3, 4, 5, 6, 1000),
  };
  FakeTimedated timedated(bus_.Address(), "accept");
  ASSERT_TRUE(timedated.Ready());
  LinuxOsClock clock(bus_.Address(), RecordingFallback());
  for (const SystemTimeFields& f : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>{f.wYear, f.wMonth, f.wDay, f.wHour,
                                                         f.wMinute, f.wSecond, f.wMilliseconds}));
    EXPECT_EQ(clock.SetLocalTime(f, std::chrono::steady_clock::now()).outcome, SetClockOutcome::InvalidTime);
  }
  EXPECT_FALSE(timedated.TakeCall(200).has_value());
  EXPECT_TRUE(fallbackCalls_.empty());
}

// The real fallback, in this process without CAP_SYS_TIME: the kernel refuses,
// and its reason comes back.
// The target is the current moment a few ms ahead, so that even a fault could
// not move the clock noticeably.
TEST_F(LinuxOsClockTest, RealFallbackWithoutTheClockCapabilityIsRefused) {
  ASSERT_TRUE(ClockCapabilityDropped());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long soonMs = now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 + 5;
  const std::time_t soonSeconds = static_cast<std::time_t>(soonMs / 1000);
  std::tm local{};
  localtime_r(&soonSeconds, &local);
  const SystemTimeFields soon =
      Fields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(soonMs % 1000));
  LinuxOsClock clock(bus_.Address());

  const SetClockResult result = clock.SetLocalTime(soon, std::chrono::steady_clock::now());

  EXPECT_EQ(result.outcome, SetClockOutcome::NotPermitted);
  EXPECT_EQ(result.reason, std::strerror(EPERM)) << "the kernel's words, as the detail";
}

}  // namespace

int main(int argc, char** argv) {
  if (!ClockCapabilityDropped()) {
    std::fprintf(stderr,
                 "osclock_linux_test: CAP_SYS_TIME is not dropped; run it as\n"
                 "  capsh --drop=cap_sys_time -- -c 'exec \"$0\" \"$@\"' %s\n",
                 argv[0]);
    std::abort();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
