// Adding seconds, splitting a value into fields and composing one from fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clock/datetime.h"
#include "tests/clock/at.h"

namespace {

// One millisecond as a fraction of a day, since a day has 86,400,000 ms.
constexpr double Ms = 1.0 / 86400000.0;

// A TDateTime counts days from 1899-12-30, and the fraction is the time of day. For -1.25, the
// whole part is day -1 (1899-12-29) and .25 of a day is 06:00.
TEST(ComposeDateTime, KnownDayNumbers) {
  EXPECT_EQ(At(1899, 12, 30), 0.0);
  EXPECT_EQ(At(1998, 1, 1), 35796.0);
  EXPECT_EQ(At(1998, 1, 1, 0, 0, 1), NotFetchedTime);
  EXPECT_EQ(At(1899, 12, 29, 6, 0, 0), -1.25);
  EXPECT_EQ(At(1, 1, 1), -693593.0);
  EXPECT_EQ(At(9999, 12, 31), 2958465.0);
  EXPECT_EQ(At(2000, 2, 29, 12), 36585.5);
}

struct SplitCase {
  const char* name;
  TDateTime value;
  CalendarDate date;
  ClockTime time;
};

// Values round to the nearest millisecond before splitting. 0.4 ms before ten rounds up to
// 10:00:00.000, while 0.6 ms before stays at 9:59:59.999. The 1900 case: day 2 is 1900-01-01, and
// 59 days later (31 + 28) is 1 March, day 61. Values before year 1 give a zero date but keep their
// time. Values past 9999, infinities and NaN give zeros for both the date and the time.
const SplitCase SplitCases[] = {
    {"day zero", 0.0, {1899, 12, 30}, {0, 0, 0, 0}},
    {"noon", 35796.5, {1998, 1, 1}, {12, 0, 0, 0}},
    {"not fetched", NotFetchedTime, {1998, 1, 1}, {0, 0, 1, 0}},
    {"0.4 ms before ten", 41037.0 + 10.0 / 24 - 0.4 * Ms, {2012, 5, 8}, {10, 0, 0, 0}},
    {"0.6 ms before ten", 41037.0 + 10.0 / 24 - 0.6 * Ms, {2012, 5, 8}, {9, 59, 59, 999}},
    {"under half a ms before midnight", 41038.0 - 0.4 * Ms, {2012, 5, 9}, {0, 0, 0, 0}},
    {"last ms of the day", 41038.0 - Ms, {2012, 5, 8}, {23, 59, 59, 999}},
    {"negative: time counted forward", -1.25, {1899, 12, 29}, {6, 0, 0, 0}},
    {"negative half day is day zero", -0.5, {1899, 12, 30}, {12, 0, 0, 0}},
    {"leap day", 36585.75, {2000, 2, 29}, {18, 0, 0, 0}},
    {"not a leap year 1900", 61.0, {1900, 3, 1}, {0, 0, 0, 0}},
    {"first day of year 1", -693593.0, {1, 1, 1}, {0, 0, 0, 0}},
    {"before year 1", -693594.0, {0, 0, 0}, {0, 0, 0, 0}},
    {"before year 1 keeps its time", -693594.5, {0, 0, 0}, {12, 0, 0, 0}},
    {"last day of 9999", 2958465.5, {9999, 12, 31}, {12, 0, 0, 0}},
    {"huge", 1e300, {0, 0, 0}, {0, 0, 0, 0}},
    {"huge negative", -1e300, {0, 0, 0}, {0, 0, 0, 0}},
    {"infinity", std::numeric_limits<double>::infinity(), {0, 0, 0}, {0, 0, 0, 0}},
    {"not a number", std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}, {0, 0, 0, 0}},
};

TEST(Split, RoundsToTheMillisecondAndSplitsByTheCalendar) {
  for (const SplitCase& c : SplitCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitDate(c.value), c.date);
    EXPECT_EQ(SplitTime(c.value), c.time);
  }
}

// Composing and then splitting must return every field for dates from year 1 to 9999 and times
// including the first and last millisecond of a day.
TEST(Split, ComposeRoundTripsEveryFieldAcrossTheRange) {
  const CalendarDate dates[] = {{1, 1, 1}, {1582, 10, 15}, {1899, 12, 29}, {1900, 2, 28},
                                {2024, 2, 29}, {2038, 1, 19}, {9999, 12, 31}};
  const ClockTime times[] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {12, 34, 56, 789}, {23, 59, 59, 999}};
  for (const auto& d : dates) {
    for (const auto& t : times) {
      SCOPED_TRACE(testing::Message() << d.year << "-" << d.month << "-" << d.day << " " << t.hour
                                      << ":" << t.minute << ":" << t.second << "." << t.millisecond);
      const TDateTime v = ComposeDateTime(d, t);
      EXPECT_EQ(SplitDate(v), d);
      EXPECT_EQ(SplitTime(v), t);
    }
  }
}

struct AddCase {
  const char* name;
  TDateTime start;
  std::int64_t seconds;
  TDateTime expected;
};

// Each result is compared by its split fields and also numerically, within 1e-9 of a day (about 86
// µs).
TEST(AddSeconds, MovesByWholeSeconds) {
  const AddCase cases[] = {
      {"across midnight", At(2012, 5, 8, 23, 59, 59), 1, At(2012, 5, 9)},
      {"back five seconds", At(2012, 5, 8, 10, 0, 2), -5, At(2012, 5, 8, 9, 59, 57)},
      {"a day", At(2012, 5, 8, 10), 86400, At(2012, 5, 9, 10)},
      {"zero", NotFetchedTime, 0, NotFetchedTime},
      {"across year end", At(2011, 12, 31, 23, 59, 59), 1, At(2012, 1, 1)},
      {"before day zero", 0.0, -43200, -0.5},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TDateTime got = AddSeconds(c.start, c.seconds);
    EXPECT_EQ(SplitDate(got), SplitDate(c.expected));
    EXPECT_EQ(SplitTime(got), SplitTime(c.expected));
    EXPECT_NEAR(got, c.expected, 1e-9);
  }
}

// Adding 3600 single seconds accumulates floating-point error, which must stay under one
// millisecond of 11:00.
TEST(AddSeconds, AnHourOfTicksStaysWithinAMillisecond) {
  TDateTime t = At(2012, 5, 8, 10);
  for (int i = 0; i < 3600; ++i) t = AddSeconds(t, 1);
  EXPECT_NEAR(t, At(2012, 5, 8, 11), Ms);
}

// This only checks that the local clock gives a plausible year.
TEST(CurrentLocalTime, IsARecentDate) {
  const CalendarDate today = SplitDate(CurrentLocalTime());
  EXPECT_GE(today.year, 2020);
  EXPECT_LE(today.year, 2200);
}

}  // namespace
