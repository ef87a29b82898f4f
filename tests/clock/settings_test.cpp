// Date-time settings from a locale's answers, and the process-wide snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "clock/datetime.h"

namespace {

// The defaults, and what a locale that answers nothing gives: both spelled
// out, not compared with each other (the reading may start from the defaults).
TEST(DefaultDateTimeSettings, AreTheEnglishDefaultsAndWhatNoAnswersGive) {
  // Each case pairs a label with a settings value, so one loop checks the defaults and the result
  // of an empty LocaleAnswers against the same literal values. SCOPED_TRACE names the case that
  // failed.
  const struct {
    const char* what;
    DateTimeSettings s;
  } cases[] = {{"the defaults", DefaultDateTimeSettings()}, {"no answers", SettingsFromLocale(LocaleAnswers{})}};
  for (const auto& [what, s] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(s.dateSeparator, "/");
    EXPECT_EQ(s.shortDateFormat, "m/d/yy");
    EXPECT_EQ(s.timeSeparator, ":");
    EXPECT_EQ(s.decimalSeparator, ".");
    EXPECT_EQ(s.amWord, "am");
    EXPECT_EQ(s.pmWord, "pm");
    EXPECT_EQ(s.longTimeFormat, "h:mm:ss AMPM");
    EXPECT_EQ(s.shortTimeFormat, "h:mm AMPM");
    EXPECT_EQ(s.longDateFormat, "mmmm d, yyyy");
    EXPECT_EQ(s.shortMonthNames[0], "Jan");
    EXPECT_EQ(s.longMonthNames[8], "September");
    EXPECT_EQ(s.shortDayNames[0], "Sun");
    EXPECT_EQ(s.longDayNames[6], "Saturday");
    // Both the defaults and the no-answer result must carry a century window of 50.
    EXPECT_EQ(s.centuryWindow, 50);
    EXPECT_FALSE(s.doubleByteDesktop);
  }
}

// Each answered field is copied as given, multi-byte text included. A field left unanswered keeps
// its default, as the short month name of December shows.
TEST(SettingsFromLocale, TakesTheAnswers) {
  LocaleAnswers a;
  a.dateSeparator = "-";
  a.shortDateFormat = "yyyy-MM-dd";
  a.timeSeparator = ".";
  a.decimalSeparator = ",";
  a.amWord = "上午";
  a.pmWord = "下午";
  a.longDateFormat = "yyyy'年'M'月'd'日'";
  a.longMonthNames = std::array<std::string, 12>{"一月", "二月", "三月", "四月", "五月", "六月",
                                                 "七月", "八月", "九月", "十月", "十一月", "十二月"};
  a.shortDayNames = std::array<std::string, 7>{"日", "一", "二", "三", "四", "五", "六"};
  const DateTimeSettings s = SettingsFromLocale(a);
  EXPECT_EQ(s.dateSeparator, "-");
  EXPECT_EQ(s.shortDateFormat, "yyyy-MM-dd");
  EXPECT_EQ(s.timeSeparator, ".");
  EXPECT_EQ(s.decimalSeparator, ",");
  EXPECT_EQ(s.amWord, "上午");
  EXPECT_EQ(s.pmWord, "下午");
  EXPECT_EQ(s.longDateFormat, "yyyy'年'M'月'd'日'");
  EXPECT_EQ(s.longMonthNames[11], "十二月");
  EXPECT_EQ(s.shortMonthNames[11], "Dec");  // not answered
  EXPECT_EQ(s.shortDayNames[3], "三");
}

// The answer is optional, so "no answer" (nullopt) and an empty string are tested as separate
// cases.
struct SeparatorCase {
  const char* name;
  std::optional<std::string> answer;
  std::string expectedDate, expectedTime, expectedDecimal;
};

// A separator answer is taken only when it is exactly one byte. Two bytes, one multi-byte
// character, an empty string and no answer all keep the defaults "/", ":" and ".".
TEST(SettingsFromLocale, SeparatorsAreOneByte) {
  const SeparatorCase cases[] = {
      {"one byte", std::string("-"), "-", "-", "-"},
      {"two bytes", std::string("--"), "/", ":", "."},
      {"a multi-byte character", std::string("年"), "/", ":", "."},
      {"empty", std::string(), "/", ":", "."},
      {"no answer", std::nullopt, "/", ":", "."},
  };
  for (const SeparatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    LocaleAnswers a;
    // The same answer goes to all three separators, so each case checks all three rules at once.
    a.dateSeparator = a.timeSeparator = a.decimalSeparator = c.answer;
    const DateTimeSettings s = SettingsFromLocale(a);
    EXPECT_EQ(s.dateSeparator, c.expectedDate);
    EXPECT_EQ(s.timeSeparator, c.expectedTime);
    EXPECT_EQ(s.decimalSeparator, c.expectedDecimal);
  }
}

struct DateFormatCase {
  const char* answer;
  bool cjk;
  bool era;
  const char* expected;
};

// Without CJK and without an era calendar, the format is left unchanged. With CJK alone, every g
// and G is dropped and the text around it is kept, so "gg yyyy/M/d" leaves a leading space. With
// an era calendar, CJK or not, each run of y or Y becomes e of the same length ("YY" gives "ee").
// A run of g or G is rewritten by length: one gives "g", two give "ggg", three give "gggg".
TEST(SettingsFromLocale, EraLettersAndEraYears) {
  const DateFormatCase cases[] = {
      {"gg yyyy/M/d", false, false, "gg yyyy/M/d"},
      {"gg yyyy/M/d", true, false, " yyyy/M/d"},
      {"Gyyyy'年'M'月'd'日'g", true, false, "yyyy'年'M'月'd'日'"},
      {"gg yyyy/M/d", false, true, "ggg eeee/M/d"},
      {"gg yyyy/M/d", true, true, "ggg eeee/M/d"},  // era calendar: era years instead of removal
      {"GG YY/M/d", true, true, "ggg ee/M/d"},
      {"g y/M/d", true, true, "g e/M/d"},
      {"yyyyy", true, true, "eeeee"},
      {"yyy", true, true, "eee"},
      {"ggg", true, true, "gggg"},
      {"M/d", true, true, "M/d"},
  };
  for (const DateFormatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer << " cjk=" << c.cjk << " era=" << c.era);
    LocaleAnswers a;
    a.shortDateFormat = c.answer;
    a.longDateFormat = c.answer;
    a.chineseJapaneseOrKorean = c.cjk;
    a.eraCalendar = c.era;
    const DateTimeSettings s = SettingsFromLocale(a);
    EXPECT_EQ(s.shortDateFormat, c.expected);
    EXPECT_EQ(s.longDateFormat, c.expected);
  }
}

struct TimeFormatCase {
  const char* name;
  std::optional<bool> twelveHour, designatorFirst, leadingZero;
  const char* longTime;
  const char* shortTime;
};

// The three time answers are optional. With none of them, the default formats come back. In
// 12-hour mode "AMPM" goes before or after the time according to designatorFirst.
// leadingZeroInHours turns "h" into "hh". In 24-hour mode "AMPM" is dropped and designatorFirst
// has no effect.
TEST(SettingsFromLocale, BuiltTimeFormats) {
  const TimeFormatCase cases[] = {
      {"no answers", std::nullopt, std::nullopt, std::nullopt, "h:mm:ss AMPM", "h:mm AMPM"},
      {"12-hour, designator last", true, false, false, "h:mm:ss AMPM", "h:mm AMPM"},
      {"12-hour, designator first", true, true, false, "AMPM h:mm:ss", "AMPM h:mm"},
      {"12-hour, designator first, zero", true, true, true, "AMPM hh:mm:ss", "AMPM hh:mm"},
      {"24-hour", false, false, false, "h:mm:ss", "h:mm"},
      {"24-hour, leading zero", false, std::nullopt, true, "hh:mm:ss", "hh:mm"},
      {"24-hour, designator first ignored", false, true, true, "hh:mm:ss", "hh:mm"},
  };
  for (const TimeFormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    LocaleAnswers a;
    a.twelveHour = c.twelveHour;
    a.designatorFirst = c.designatorFirst;
    a.leadingZeroInHours = c.leadingZero;
    const DateTimeSettings s = SettingsFromLocale(a);
    EXPECT_EQ(s.longTimeFormat, c.longTime);
    EXPECT_EQ(s.shortTimeFormat, c.shortTime);
  }
}

// 21:05:07 in 12-hour mode shows hour 9 without a leading zero. The pm word comes first, followed
// by one space.
TEST(SettingsFromLocale, ABuiltFormatRendersAsTheLocaleShowsTime) {
  LocaleAnswers a;
  a.twelveHour = true;
  a.designatorFirst = true;
  a.amWord = "上午";
  a.pmWord = "下午";
  const DateTimeSettings s = SettingsFromLocale(a);
  // ComposeDateTime takes {year, month, day} and {hour, minute, second, millisecond}.
  EXPECT_EQ(TimeText(ComposeDateTime({2012, 5, 8}, {21, 5, 7, 0}), s), "下午 9:05:07");
}

// Two complete, distinct sets: a reader must see one or the other whole.
DateTimeSettings NumberedSettings(int n) {
  // Starting from the defaults keeps every untouched field equal between the two sets. The fields
  // set below differ between n = 1 and n = 2.
  DateTimeSettings s = DefaultDateTimeSettings();
  const std::string tag = std::to_string(n);
  s.dateSeparator = n == 1 ? "-" : ".";
  s.shortDateFormat = "fmt" + tag;
  s.longTimeFormat = "time" + tag;
  s.amWord = "am" + tag;
  for (auto& name : s.longMonthNames) name = "month" + tag;
  // centuryWindow holds n, so a reader can tell which set a snapshot claims to be.
  s.centuryWindow = n;
  return s;
}

// This rebuilds the set named by centuryWindow and compares the five changed fields. A window
// other than 1 or 2, or any field taken from the other set, counts as a mix.
bool IsOneWholeSet(const DateTimeSettings& s) {
  const int n = s.centuryWindow;
  if (n != 1 && n != 2) return false;
  const DateTimeSettings expected = NumberedSettings(n);
  return s.dateSeparator == expected.dateSeparator && s.shortDateFormat == expected.shortDateFormat &&
         s.longTimeFormat == expected.longTimeFormat && s.amWord == expected.amWord &&
         s.longMonthNames == expected.longMonthNames;
}

TEST(CurrentDateTimeSettings, AReaderSeesTheOldSetOrTheNewOneNeverAMix) {
  // The settings in force before the test are saved and put back at the end, so later tests see
  // them unchanged.
  const auto before = CurrentDateTimeSettings();
  ReplaceDateTimeSettings(NumberedSettings(1));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      const auto snapshot = CurrentDateTimeSettings();
      if (!IsOneWholeSet(*snapshot)) ++mixed;
      ++reads;
    }
  });
  // i % 2 + 1 alternates 1, 2, 1, 2, so every replacement swaps in the other complete set while
  // the reader takes snapshots.
  for (int i = 0; i < 20000; ++i) ReplaceDateTimeSettings(NumberedSettings(i % 2 + 1));
  // A loaded machine may not have run the reader yet: it gets a generous
  // while for its hundred reads, and the test fails rather than hangs without.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reads < 100 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_GE(reads, 100) << "the reader did not get to read";
  EXPECT_EQ(mixed, 0);
  ReplaceDateTimeSettings(*before);
}

// A held snapshot keeps the values it was taken with after a replacement, while a new read sees
// the replacement.
TEST(CurrentDateTimeSettings, ASnapshotOutlivesItsReplacement) {
  const auto before = CurrentDateTimeSettings();
  ReplaceDateTimeSettings(NumberedSettings(1));
  const auto held = CurrentDateTimeSettings();
  ReplaceDateTimeSettings(NumberedSettings(2));
  EXPECT_EQ(held->shortDateFormat, "fmt1");
  EXPECT_EQ(CurrentDateTimeSettings()->shortDateFormat, "fmt2");
  ReplaceDateTimeSettings(*before);
}

}  // namespace
