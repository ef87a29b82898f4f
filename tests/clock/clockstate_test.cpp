// The shared clock state.
#include <gtest/gtest.h>

#include <thread>

#include "clock/clockstate.h"

namespace {

TEST(ClockState, StartsNotFetched) {
  EXPECT_EQ(ReadServerTime(), NotFetchedTime);
  EXPECT_TRUE(TimeDisplayFormat.empty());
}

// Two threads each add one second 1000 times: 2000 s on from 10:00:00 is 10:33:20, reached only if
// no replacement is lost between read and store.
TEST(ClockState, ReplaceUnderTheLockFromTwoThreads) {
  StoreServerTime(ComposeDateTime({2012, 5, 8}, {10, 0, 0, 0}));
  auto tick = [] {
    for (int i = 0; i < 1000; ++i) ReplaceServerTime([](TDateTime t) { return AddSeconds(t, 1); });
  };
  std::thread worker(tick);
  tick();
  worker.join();
  EXPECT_EQ(SplitTime(ReadServerTime()), (ClockTime{10, 33, 20, 0}));
  // A replacer that returns no value stores nothing and gives no value back.
  const auto untouched = ReplaceServerTime([](TDateTime) { return std::optional<TDateTime>(); });
  EXPECT_FALSE(untouched.has_value());
  EXPECT_EQ(SplitTime(ReadServerTime()), (ClockTime{10, 33, 20, 0}));
  // Puts back the not-fetched state so later tests start from it.
  StoreServerTime(NotFetchedTime);
}

TEST(CurrentDateTimeSettings, StartFromTheDefaults) {
  EXPECT_EQ(CurrentDateTimeSettings()->shortDateFormat, DefaultDateTimeSettings().shortDateFormat);
  EXPECT_EQ(CurrentDateTimeSettings()->longTimeFormat, "h:mm:ss AMPM");
}

}  // namespace
