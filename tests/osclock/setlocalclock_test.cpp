// SetLocalClock over a recording OS clock: the fields handed over, and the
// broadcast after the set whatever the set answered.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "clock/localclock.h"

namespace {

// 2010-02-03 is day 40212 after 1899-12-30.
constexpr TDateTime Day20100203 = 40212.0;
constexpr double Millisecond = 1.0 / 86'400'000.0;

constexpr TDateTime At(TDateTime day, int h, int m, int s, double ms) {
  return day + (((h * 60 + m) * 60 + s) * 1000 + ms) * Millisecond;
}

class RecordingOsClock final : public OsClock {
 public:
  enum class Answer { Accept, Refuse, Throw };
  explicit RecordingOsClock(Answer answer = Answer::Accept, bool broadcastThrows = false)
      : answer_(answer), broadcastThrows_(broadcastThrows) {}

  SetClockResult SetLocalTime(const SystemTimeFields& fields, ClockMoment) override {
    events.push_back("set");
    set.push_back(fields);
    if (answer_ == Answer::Throw) throw std::runtime_error("set failed");
    if (answer_ == Answer::Refuse) return {SetClockOutcome::AutomaticSyncOn, {}};
    return {SetClockOutcome::Set, {}};
  }
  void BroadcastTimeChange() override {
    events.push_back("broadcast");
    if (broadcastThrows_) throw std::runtime_error("broadcast failed");
  }

  std::vector<std::string> events;
  std::vector<SystemTimeFields> set;

 private:
  Answer answer_;
  bool broadcastThrows_;
};

const std::vector<std::string> SetThenBroadcast = {"set", "broadcast"};

TEST(SetLocalClock, HandsTheValuesFieldsToTheOsClock) {
  struct Case {
    const char* what;
    TDateTime value;
    SystemTimeFields fields;  // wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds
  };
  const Case cases[] = {
      {"2010-02-03 04:05:06.000", At(Day20100203, 4, 5, 6, 0), {2010, 2, 0, 3, 4, 5, 6, 0}},
      {"milliseconds kept", At(Day20100203, 4, 5, 6, 789), {2010, 2, 0, 3, 4, 5, 6, 789}},
      {"0.4 ms below a whole second", At(Day20100203, 4, 5, 6, -0.4), {2010, 2, 0, 3, 4, 5, 6, 0}},
      {"0.6 ms below a whole second", At(Day20100203, 4, 5, 6, -0.6), {2010, 2, 0, 3, 4, 5, 5, 999}},
      {"0.4 ms before midnight", At(Day20100203, 24, 0, 0, -0.4), {2010, 2, 0, 4, 0, 0, 0, 0}},
      {"0.4 ms before the new year", At(40179.0, 0, 0, 0, -0.4), {2010, 1, 0, 1, 0, 0, 0, 0}},
      {"leap day", At(39507.0, 23, 59, 59, 999), {2008, 2, 0, 29, 23, 59, 59, 999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingOsClock os;

    EXPECT_EQ(SetLocalClock(c.value, os).outcome, SetClockOutcome::Set);

    EXPECT_EQ(os.events, SetThenBroadcast);
    ASSERT_EQ(os.set.size(), 1u);
    const SystemTimeFields& f = os.set[0];
    EXPECT_EQ(std::vector<int>({f.wYear, f.wMonth, f.wDayOfWeek, f.wDay, f.wHour, f.wMinute,
                                f.wSecond, f.wMilliseconds}),
              std::vector<int>({c.fields.wYear, c.fields.wMonth, c.fields.wDayOfWeek,
                                c.fields.wDay, c.fields.wHour, c.fields.wMinute, c.fields.wSecond,
                                c.fields.wMilliseconds}));
  }
}

// A refused or failing set is still followed by the broadcast, and nothing
// escapes: the OS clock's answer is handed back as it is, and an OS clock that
// throws counts as a failure with its message as the reason.
TEST(SetLocalClock, BroadcastsAfterEverySetAndRaisesNothing) {
  struct Case {
    const char* what;
    RecordingOsClock::Answer answer;
    bool broadcastThrows;
    SetClockOutcome outcome;
    const char* reason;
  };
  const Case cases[] = {
      {"accepted", RecordingOsClock::Answer::Accept, false, SetClockOutcome::Set, ""},
      {"refused", RecordingOsClock::Answer::Refuse, false, SetClockOutcome::AutomaticSyncOn, ""},
      {"set throws", RecordingOsClock::Answer::Throw, false, SetClockOutcome::Failed, "set failed"},
      {"broadcast throws after an accepted set", RecordingOsClock::Answer::Accept, true, SetClockOutcome::Set, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingOsClock os(c.answer, c.broadcastThrows);
    SetClockResult result;

    EXPECT_NO_THROW(result = SetLocalClock(At(Day20100203, 4, 5, 6, 0), os));

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(os.events, SetThenBroadcast);
  }
}

}  // namespace
