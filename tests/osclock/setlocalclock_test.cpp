// SetLocalClock over the recording OS clock: the fields handed over with the
// moment they were taken, the fields run on by the time since, and the
// broadcast after the set whatever the set answered.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock/localclock.h"
#include "tests/support/recordingclock.h"

namespace {

// 2010-02-03 is day 40212 after 1899-12-30.
constexpr TDateTime Day20100203 = 40212.0;
constexpr double Millisecond = 1.0 / 86'400'000.0;

constexpr TDateTime At(TDateTime day, int h, int m, int s, double ms) {
  return day + (((h * 60 + m) * 60 + s) * 1000 + ms) * Millisecond;
}

// How the recording clock answers a set.
enum class Answer { Accept, Refuse, Throw };

// The recording clock, logging its broadcasts with its sets, answering a set
// as told and throwing at a broadcast when told.
void Answering(RecordingClock& os, EventLog& events, Answer answer = Answer::Accept, bool broadcastThrows = false) {
  os.events = &events;
  os.logBroadcasts = true;
  os.respond = [answer](const SystemTimeFields&, ClockMoment) -> SetClockResult {
    if (answer == Answer::Throw) throw std::runtime_error("set failed");
    if (answer == Answer::Refuse) return {SetClockOutcome::AutomaticSyncOn, {}};
    return {SetClockOutcome::Set, {}};
  };
  if (broadcastThrows) os.onBroadcast = [] { throw std::runtime_error("broadcast failed"); };
}

const std::vector<std::string> SetThenBroadcast = {"set", "broadcast"};

std::vector<int> Numbers(const SystemTimeFields& f) {
  return {f.wYear, f.wMonth, f.wDayOfWeek, f.wDay, f.wHour, f.wMinute, f.wSecond, f.wMilliseconds};
}

// The recording clock as an OS clock that makes the change a while after it
// is asked (as when the system first asks the user's permission): it sets, in
// `set`, what the fields have run on to by then.
void LateBy(RecordingClock& os, std::chrono::microseconds late, SystemTimeFields& set) {
  os.respond = [late, &set](const SystemTimeFields& fields, ClockMoment takenAt) -> SetClockResult {
    set = FieldsAsOf(fields, takenAt, takenAt + late);
    return {SetClockOutcome::Set, {}};
  };
}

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
    RecordingClock os;
    EventLog events;
    Answering(os, events);

    EXPECT_EQ(SetLocalClock(c.value, os).outcome, SetClockOutcome::Set);

    EXPECT_EQ(events, SetThenBroadcast);
    ASSERT_EQ(os.sets.size(), 1u);
    const SystemTimeFields& f = os.sets[0];
    EXPECT_EQ(std::vector<int>({f.wYear, f.wMonth, f.wDayOfWeek, f.wDay, f.wHour, f.wMinute,
                                f.wSecond, f.wMilliseconds}),
              std::vector<int>({c.fields.wYear, c.fields.wMonth, c.fields.wDayOfWeek,
                                c.fields.wDay, c.fields.wHour, c.fields.wMinute, c.fields.wSecond,
                                c.fields.wMilliseconds}));
  }
}

// The value is the one at the call: the steady clock is read on entry, and a
// change made later sets the value plus the time since.
TEST(SetLocalClock, SetsTheValuePlusTheTimeSinceTheCall) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    TDateTime value;
    microseconds late;
    SystemTimeFields set;
  };
  const Case cases[] = {
      {"at once", At(Day20100203, 4, 5, 6, 789), microseconds{0}, {2010, 2, 0, 3, 4, 5, 6, 789}},
      {"under half a millisecond later", At(Day20100203, 4, 5, 6, 789), microseconds{499}, {2010, 2, 0, 3, 4, 5, 6, 789}},
      {"3 s later", At(Day20100203, 4, 5, 6, 789), seconds{3}, {2010, 2, 0, 3, 4, 5, 9, 789}},
      {"3 s later, across midnight", At(Day20100203, 23, 59, 58, 500), seconds{3}, {2010, 2, 0, 4, 0, 0, 1, 500}},
      {"3 s later, across a month's end", At(40209.0, 23, 59, 59, 0), seconds{3}, {2010, 2, 0, 1, 0, 0, 2, 0}},
      {"3 s later, into a leap day", At(39506.0, 23, 59, 59, 0), seconds{3}, {2008, 2, 0, 29, 0, 0, 2, 0}},
      {"1.5004 s later, across the new year", At(40178.0, 23, 59, 58, 999), microseconds{1'500'400},
       {2010, 1, 0, 1, 0, 0, 0, 499}},
      {"two minutes at the password prompt", At(Day20100203, 4, 5, 6, 0), seconds{120}, {2010, 2, 0, 3, 4, 7, 6, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingClock os;
    SystemTimeFields set;
    LateBy(os, c.late, set);

    const ClockMoment before = std::chrono::steady_clock::now();
    EXPECT_EQ(SetLocalClock(c.value, os).outcome, SetClockOutcome::Set);
    const ClockMoment after = std::chrono::steady_clock::now();

    ASSERT_EQ(os.takenAt.size(), 1u);
    EXPECT_TRUE(before <= os.takenAt[0] && os.takenAt[0] <= after) << "taken at the call";
    EXPECT_EQ(Numbers(set), Numbers(c.set));
  }
}

// Nothing is added for a moment still to come, and fields that name no date
// and time are left for the OS clock to refuse.
TEST(FieldsAsOf, AddsNothingToAFutureMomentOrToFieldsThatNameNoTime) {
  const ClockMoment now = std::chrono::steady_clock::now();
  const SystemTimeFields valid{2010, 2, 0, 3, 4, 5, 6, 789};
  EXPECT_EQ(Numbers(FieldsAsOf(valid, now + std::chrono::seconds(5), now)), Numbers(valid));
  const SystemTimeFields invalid[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},         // a value before year 1
      {2010, 2, 0, 30, 12, 0, 0, 0},    // no such day
      {2010, 13, 0, 1, 12, 0, 0, 0},    // no such month
      {2010, 2, 0, 3, 24, 0, 0, 0},     // hour 24
      {2010, 2, 0, 3, 4, 5, 6, 1000},   // a whole second of milliseconds
      {10000, 1, 0, 1, 0, 0, 0, 0},     // past the last year
  };
  for (const SystemTimeFields& f : invalid) {
    EXPECT_EQ(Numbers(FieldsAsOf(f, now - std::chrono::seconds(3), now)), Numbers(f));
  }
}

// A refused or failing set is still followed by the broadcast, and nothing
// escapes: the OS clock's answer is handed back as it is, and an OS clock that
// throws counts as a failure with its message as the reason.
TEST(SetLocalClock, BroadcastsAfterEverySetAndRaisesNothing) {
  struct Case {
    const char* what;
    Answer answer;
    bool broadcastThrows;
    SetClockOutcome outcome;
    const char* reason;
  };
  const Case cases[] = {
      {"accepted", Answer::Accept, false, SetClockOutcome::Set, ""},
      {"refused", Answer::Refuse, false, SetClockOutcome::AutomaticSyncOn, ""},
      {"set throws", Answer::Throw, false, SetClockOutcome::Failed, "set failed"},
      {"broadcast throws after an accepted set", Answer::Accept, true, SetClockOutcome::Set, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingClock os;
    EventLog events;
    Answering(os, events, c.answer, c.broadcastThrows);
    SetClockResult result;

    EXPECT_NO_THROW(result = SetLocalClock(At(Day20100203, 4, 5, 6, 0), os));

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(events, SetThenBroadcast);
  }
}

}  // namespace
