// Reading date-time text.
#include <gtest/gtest.h>

#include <string>

#include "clock/datetime.h"
#include "tests/clock/at.h"

namespace {

// Reference year passed to ReadDateTime by both helpers: a text with no year takes it, so "5-8"
// reads as 2024-05-08, and two-digit years are placed in a window around it.
constexpr int ThisYear = 2024;

// The settings under which the service's first line reads as meant.
DateTimeSettings ServiceSettings() {
  // Only the date order and the separators change here. The decimal separator and the am/pm words
  // keep their defaults, which the "PM" and "pM" cases in AmPmWords rely on.
  DateTimeSettings s = DefaultDateTimeSettings();
  s.dateSeparator = "-";
  // Only the field order and the separator are taken from this format when reading, so one-digit
  // parts such as "2012-5-8 9:5" read as well.
  s.shortDateFormat = "yyyy-MM-dd";
  s.timeSeparator = ":";
  return s;
}

// Changes nothing but the field order and the date separator. The separator defaults to "/"
// because most order tests write slashes.
DateTimeSettings WithOrder(const char* shortDateFormat, const char* separator = "/") {
  DateTimeSettings s = DefaultDateTimeSettings();
  s.shortDateFormat = shortDateFormat;
  s.dateSeparator = separator;
  return s;
}

// The expected value is compared exactly with EXPECT_EQ, so the reading must produce the very
// double that At builds.
struct ReadCase {
  const char* text;
  TDateTime expected;
};

// A DateTimeReadError is caught and turned into a failure carrying its message, so one bad case
// does not stop the rest. SCOPED_TRACE tags every failure with the text being read.
void ExpectReads(const ReadCase* begin, const ReadCase* end, const DateTimeSettings& settings) {
  for (const ReadCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->text);
    try {
      EXPECT_EQ(ReadDateTime(c->text, settings, ThisYear), c->expected);
    } catch (const DateTimeReadError& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Each text must throw, and with exactly this message. If it reads instead, the failure shows the
// value down to milliseconds so the wrong reading can be seen.
void ExpectFails(const char* const* begin, const char* const* end, const DateTimeSettings& settings) {
  for (const char* const* text = begin; text != end; ++text) {
    SCOPED_TRACE(*text);
    try {
      const TDateTime value = ReadDateTime(*text, settings, ThisYear);
      ADD_FAILURE() << "read as " << RenderDateTime("yyyy-mm-dd hh:nn:ss.zzz", value, settings);
    } catch (const DateTimeReadError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(*text) + "' is not a valid date and time");
    }
  }
}

// The first line read as NotFetchedTime is pinned below to 35796.00001157408: day 35796 plus one
// second, 1/86400 ≈ 0.0000115741. Anything after a complete date and time is ignored, and one
// trailing date separator is accepted. A time alone has date part zero: 12:30 is 12/24 + 30/1440.
TEST(Read, TheServiceLine) {
  const ReadCase cases[] = {
      {"1998-01-01 00:00:01", NotFetchedTime},
      {"2012-05-08 10:00:00", At(2012, 5, 8, 10)},
      {"2012-5-8 9:5", At(2012, 5, 8, 9, 5)},
      {"2012-05-08 10:00:00 and more text", At(2012, 5, 8, 10)},
      {"2012-05-08 10:00:00\r", At(2012, 5, 8, 10)},
      {"2012-05-08", At(2012, 5, 8)},
      {"2012-05-08   ", At(2012, 5, 8)},
      {"2012-5-8-", At(2012, 5, 8)},
      {"2012-5-8- 10:30", At(2012, 5, 8, 10, 30)},
      {"5-8", At(ThisYear, 5, 8)},
      {"12:30", 0.5 + 30.0 / 1440},
      {"  12:30  ", 0.5 + 30.0 / 1440},
  };
  ExpectReads(std::begin(cases), std::end(cases), ServiceSettings());
  EXPECT_EQ(ReadDateTime("1998-01-01 00:00:01", ServiceSettings(), ThisYear), 35796.00001157408);
}

// Spaces may stand before every number, separator and am/pm word. A tab or a non-space byte in
// those places fails, and so does text that is empty or only spaces.
TEST(Read, BlanksAreSpacesOnlyAndMayStandBeforeEveryPart) {
  const ReadCase cases[] = {
      {" 2012 - 5 - 8  10 : 30 : 15 . 5 ", At(2012, 5, 8, 10, 30, 15, 5)},
      {"2012-5-8 - ", At(2012, 5, 8)},
      {"2012-5-8 pm 1:00", At(2012, 5, 8, 13)},
      {"2012-5-8 1:00 pm", At(2012, 5, 8, 13)},
  };
  ExpectReads(std::begin(cases), std::end(cases), ServiceSettings());
  const char* const failing[] = {"", "   ", "\t2012-5-8", "2012-5-8\t10:00", "2012\xC2\xA0-5-8"};
  ExpectFails(std::begin(failing), std::end(failing), ServiceSettings());
}

// A digit is taken only while the value so far is below 1000. "19980" stops at 1998 and leaves the
// 0. The day in "0810:00" grows 0, 8, 81, 810 and fails. ".5000" gives 5000 ms and fails. Leading
// zeros keep the value at 0, so "0002012" still reads 2012.
TEST(Read, NumbersAreTakenWhileBelowAThousand) {
  // 19980 reads as 1998 and leaves the 0, which is no date separator.
  const char* const failing[] = {"19980-1-1", "2012-05-0810:00", "2012-5-8 100:00", "2012-05-08 10:00:00.5000"};
  ExpectFails(std::begin(failing), std::end(failing), ServiceSettings());
  const ReadCase reading[] = {
      {"0002012-5-8", At(2012, 5, 8)},  // leading zeros are read, four significant digits
      {"2012-5-8 10:00:00.999", At(2012, 5, 8, 10, 0, 0, 999)},
      {"2012-5-8 10:00:00.0999", At(2012, 5, 8, 10, 0, 0, 999)},
      {"2012-5-8 10:00:0000009", At(2012, 5, 8, 10, 0, 9)},
  };
  ExpectReads(std::begin(reading), std::end(reading), ServiceSettings());
}

// Only the separator from the settings splits the date. A trailing "-" is accepted under "-"
// settings, as TheServiceLine shows, but a trailing "/" there is not.
TEST(Read, OnlyTheCurrentDateSeparator) {
  const char* const failing[] = {"2012/05/08 10:00:00", "2012.05.08", "2012-05/08", "2012-05-08/"};
  ExpectFails(std::begin(failing), std::end(failing), ServiceSettings());
  const char* const slashFailing[] = {"2012-05-08 10:00:00", "2012-05-08"};
  ExpectFails(std::begin(slashFailing), std::end(slashFailing), WithOrder("yyyy/M/d"));
  const ReadCase slash[] = {{"2012/05/08 10:00:00", At(2012, 5, 8, 10)}};
  ExpectReads(std::begin(slash), std::end(slash), WithOrder("yyyy/M/d"));
}

// Text of two parts is always month then day, with the reference year. A format with none of the
// letters d, e, y or m reads month first. "gg ee/M/d" reads year first, so "e" counts as the year,
// and the upper-case "DD/MM/YY" reads day first. With month first, "2012" is taken as a month and
// fails.
TEST(Read, FieldOrderFollowsTheShortDateFormat) {
  const ReadCase monthFirst[] = {{"5/8/2012", At(2012, 5, 8)}, {"12/31/1999", At(1999, 12, 31)},
                                 {"5/8", At(ThisYear, 5, 8)}};
  ExpectReads(std::begin(monthFirst), std::end(monthFirst), WithOrder("M/d/yyyy"));
  ExpectReads(std::begin(monthFirst), std::end(monthFirst), WithOrder("'x' ss"));  // no d/e/y/m
  const ReadCase dayFirst[] = {{"8/5/2012", At(2012, 5, 8)}, {"31/12/1999", At(1999, 12, 31)},
                               {"8/5", At(ThisYear, 5, 8)}};
  ExpectReads(std::begin(dayFirst), std::end(dayFirst), WithOrder("dd/MM/yyyy"));
  ExpectReads(std::begin(dayFirst), std::end(dayFirst), WithOrder("DD/MM/YY"));
  const ReadCase yearFirst[] = {{"2012/5/8", At(2012, 5, 8)}, {"5/8", At(ThisYear, 5, 8)}};
  ExpectReads(std::begin(yearFirst), std::end(yearFirst), WithOrder("yyyy/M/d"));
  ExpectReads(std::begin(yearFirst), std::end(yearFirst), WithOrder("gg ee/M/d"));
  const char* const monthFirstFails[] = {"2012-05-08 10:00:00"};
  ExpectFails(std::begin(monthFirstFails), std::end(monthFirstFails), WithOrder("M-d-yyyy", "-"));
}

// With reference year 2024, a year of at most two written digits lands in 1974..2073: 74 gives
// 1974, 73 gives 2073, 30 gives 2030. With 2000 the window is 1950..2049. Three or more digits are
// taken as written, so "098" is year 98 and "001" is year 1.
TEST(Read, TwoDigitYearsMoveIntoTheCenturyWindow) {
  const ReadCase cases[] = {
      {"98-1-2", At(1998, 1, 2)},   {"30-1-2", At(2030, 1, 2)},  {"74-1-2", At(1974, 1, 2)},
      {"73-1-2", At(2073, 1, 2)},   {"0-1-2", At(2000, 1, 2)},   {"00-1-2", At(2000, 1, 2)},
      {"098-1-2", At(98, 1, 2)},    {"0098-1-2", At(98, 1, 2)},  {"1-1-2", At(2001, 1, 2)},
      {"001-1-2", At(1, 1, 2)},
  };
  ExpectReads(std::begin(cases), std::end(cases), ServiceSettings());
  EXPECT_EQ(ReadDateTime("50-1-1", ServiceSettings(), 2000), At(1950, 1, 1));
  EXPECT_EQ(ReadDateTime("49-1-1", ServiceSettings(), 2000), At(2049, 1, 1));
  EXPECT_EQ(ReadDateTime("12/31/99", WithOrder("M/d/yy"), 2024), At(1999, 12, 31));
}

// Leap years follow the Gregorian rule: 2000 has February 29 and 1900 does not. Year 0 fails.
// "2-30" fails whatever the reference year, since February never has a 30th.
TEST(Read, DatesMustExist) {
  const ReadCase cases[] = {{"2012-02-29", At(2012, 2, 29)}, {"2000-02-29", At(2000, 2, 29)},
                            {"1-1-1", At(2001, 1, 1)},       {"0001-01-01", At(1, 1, 1)},
                            {"9999-12-31", At(9999, 12, 31)}};
  ExpectReads(std::begin(cases), std::end(cases), ServiceSettings());
  const char* const failing[] = {"2012-02-30 10:00:00", "2011-02-29", "1900-02-29", "2012-13-01",
                                 "2012-00-01",          "2012-04-31", "2012-04-00", "0000-01-01",
                                 "2-30"};
  ExpectFails(std::begin(failing), std::end(failing), ServiceSettings());
}

// Day 0 is 1899-12-30, so 1899-12-29 is day -1. The 0.25 of a day for 06:00 is subtracted there
// instead of added, giving -1.25. SplitDate and SplitTime undo this.
TEST(Read, BeforeDayZeroTheTimeCountsBackwards) {
  const TDateTime value = ReadDateTime("1899-12-29 06:00", ServiceSettings(), ThisYear);
  EXPECT_EQ(value, -1.25);
  EXPECT_EQ(SplitDate(value), (CalendarDate{1899, 12, 29}));
  EXPECT_EQ(SplitTime(value), (ClockTime{6, 0, 0, 0}));
}

// An hour alone is a full time. ".5" after the seconds is 5 ms, not 500. A decimal part after the
// minutes ends the reading, and the rest is ignored. A time separator with nothing after it fails,
// unlike a trailing date separator.
TEST(Read, TimesOfDay) {
  const ReadCase cases[] = {
      {"2012-05-08 0", At(2012, 5, 8)},
      {"2012-05-08 23:59:59.999", At(2012, 5, 8, 23, 59, 59, 999)},
      {"2012-05-08 10:00:00.5", At(2012, 5, 8, 10, 0, 0, 5)},
      {"2012-05-08 10:00:00.500", At(2012, 5, 8, 10, 0, 0, 500)},
      {"2012-05-08 10:00.5", At(2012, 5, 8, 10)},  // a decimal part only after seconds
      {"2012-05-08 10:00:00 24:00", At(2012, 5, 8, 10)},
  };
  ExpectReads(std::begin(cases), std::end(cases), ServiceSettings());
  const char* const failing[] = {"2012-05-08 24:00:00", "2012-05-08 10:60", "2012-05-08 10:00:60",
                                 "2012-05-08 10:",      "2012-05-08 10:00:", "2012-05-08 10:00:00.",
                                 "2012-05-08 x",        "10:00 x",           "10:60",
                                 "24:00",               "10:00:00.1000"};
  ExpectFails(std::begin(failing), std::end(failing), ServiceSettings());
}

// One word is taken, before or after the time, with or without a space. 12 am gives hour 0 and 12
// pm gives hour 12. With a word, hour 0 and hours above 12 fail, and so does the word alone. A
// word before the time lets a later word be ignored, while two words after the time fail.
TEST(Read, AmPmWords) {
  DateTimeSettings s = ServiceSettings();
  s.amWord = "上午";
  s.pmWord = "下午";
  const ReadCase cases[] = {
      {"2012-5-8 上午 9:05", At(2012, 5, 8, 9, 5)},
      {"2012-5-8 下午 9:05", At(2012, 5, 8, 21, 5)},
      {"2012-5-8 9:05 下午", At(2012, 5, 8, 21, 5)},
      {"2012-5-8 9:05下午", At(2012, 5, 8, 21, 5)},
      {"2012-5-8 AM 12:30", At(2012, 5, 8, 0, 30)},
      {"2012-5-8 pm 12:30", At(2012, 5, 8, 12, 30)},
      {"2012-5-8 12:30 Pm", At(2012, 5, 8, 12, 30)},
      {"2012-5-8 1 pm", At(2012, 5, 8, 13)},
      {"下午 3:00", 15.0 / 24},
      {"3:00:00 am", 3.0 / 24},
      {"2012-5-8 上午 9:05 pm", At(2012, 5, 8, 9, 5)},  // one word only; the rest is ignored
  };
  ExpectReads(std::begin(cases), std::end(cases), s);
  const char* const failing[] = {"2012-5-8 pm 0:30", "2012-5-8 13:00 pm", "am 0", "下午 13:00",
                                 "pm", "3:00 am pm"};
  ExpectFails(std::begin(failing), std::end(failing), s);
  // The default words are "am" and "pm", compared without regard to case.
  const ReadCase defaults[] = {{"2012-5-8 9:05 PM", At(2012, 5, 8, 21, 5)},
                               {"2012-5-8 9:05 pM", At(2012, 5, 8, 21, 5)}};
  ExpectReads(std::begin(defaults), std::end(defaults), ServiceSettings());
}

// Every separator comes from the settings, even when the time separator equals the date separator.
// A trailing "." after the date is accepted before the time.
TEST(Read, OtherSeparatorsFromTheSettings) {
  DateTimeSettings s = WithOrder("dd.MM.yyyy", ".");
  s.timeSeparator = ".";
  s.decimalSeparator = ",";
  const ReadCase cases[] = {{"08.05.2012 10.30.15,250", At(2012, 5, 8, 10, 30, 15, 250)},
                            {"08.05.2012. 10.30", At(2012, 5, 8, 10, 30)}};
  ExpectReads(std::begin(cases), std::end(cases), s);
}

// Index 2 is Tuesday, since index 0 is Sunday and 2012-05-08 is a Tuesday. The "dddd" in the short
// date format writes the day name into the date text. On a double-byte desktop the reader passes
// over it, so the joined text reads back.
TEST(Read, WhatTheWindowWritesReadsBack) {
  // The manual mode joins date text, a blank and time text.
  DateTimeSettings s = WithOrder("yyyy/M/d dddd");
  s.doubleByteDesktop = true;
  s.longDayNames[2] = "星期二";
  s.longTimeFormat = "H:mm:ss";
  const TDateTime value = At(2012, 5, 8, 10, 30, 15);
  const std::string text = DateText(value, s) + " " + TimeText(value, s);
  EXPECT_EQ(text, "2012/5/8 星期二 10:30:15");
  EXPECT_EQ(ReadDateTime(text, s, ThisYear), value);

  // The default texts "11/23/12" and "9:45:30 pm" read back through the two-digit year window and
  // the pm word.
  const DateTimeSettings defaults = DefaultDateTimeSettings();
  const TDateTime evening = At(2012, 11, 23, 21, 45, 30);
  EXPECT_EQ(ReadDateTime(DateText(evening, defaults) + " " + TimeText(evening, defaults), defaults,
                         ThisYear),
            evening);
}

// A day name after the date is passed over only on a double-byte desktop whose
// short date format holds a day-name specifier ("ddd" or longer) outside quotes.
TEST(Read, DayNameAfterTheDateOnlyWhereTheDesktopWritesOne) {
  struct Case {
    const char* shortDateFormat;
    bool doubleByte;
    bool skips;
  };
  // Each entry gives the format, whether the desktop is double-byte, and whether a day name after
  // the date is expected to be passed over.
  const Case cases[] = {
      {"yyyy/M/d dddd", true, true},
      {"yyyy/M/d ddd", true, true},
      {"yyyy'年'M'月'd'日' dddd", true, true},
      {"yyyy/M/d DDDD", true, true},
      {"yyyy/M/d dddd", false, false},  // not a double-byte desktop
      {"yyyy/M/d", true, false},        // no day name in the format
      {"yyyy/M/dd", true, false},       // "dd" is the day's number
      {"yyyy/M/d 'dddd'", true, false}, // quoted: text, not a specifier
      {"yyyy/M/d \"ddd\"", true, false},
      {"yyyy/M/d 'dddd", true, false},  // an unclosed quote runs to the end
      {"yyyy/M/d dDd", true, false},    // three specifiers of one letter each
  };
  // Long names Chinese, short ones English: the names the settings hold.
  const ReadCase withDayNames[] = {{"2012/5/8 星期二 10:30", At(2012, 5, 8, 10, 30)},
                                   {"2012/5/8 Tue 10:30", At(2012, 5, 8, 10, 30)},
                                   {"2012/5/8  tue", At(2012, 5, 8)}};
  const ReadCase plain[] = {{"2012/5/8 10:30", At(2012, 5, 8, 10, 30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shortDateFormat) + (c.doubleByte ? ", double-byte" : ", single-byte"));
    DateTimeSettings s = WithOrder(c.shortDateFormat);
    s.doubleByteDesktop = c.doubleByte;
    s.longDayNames[2] = "星期二";
    if (c.skips) {
      ExpectReads(std::begin(withDayNames), std::end(withDayNames), s);
    } else {
      // &r.text to &r.text + 1 is a one-element range over the case's text field, so the same
      // texts serve as failing input without a second array.
      for (const ReadCase& r : withDayNames) ExpectFails(&r.text, &r.text + 1, s);
    }
    ExpectReads(std::begin(plain), std::end(plain), s);  // without a day name the text reads everywhere
  }
}

TEST(Read, TheErrorNamesTheText) {
  try {
    // Catching std::runtime_error only works if the read error derives from it. The whole input
    // text is quoted in the message.
    ReadDateTime("2012-05-08 10:00:00", WithOrder("yyyy/M/d"), ThisYear);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "'2012-05-08 10:00:00' is not a valid date and time");
  }
}

TEST(Read, WithoutAYearUsesTheCurrentOne) {
  const int year = SplitDate(CurrentLocalTime()).year;
  // Without the year argument the reference year is that of CurrentLocalTime.
  EXPECT_EQ(SplitDate(ReadDateTime("5-8", ServiceSettings())), (CalendarDate{year, 5, 8}));
}

}  // namespace
