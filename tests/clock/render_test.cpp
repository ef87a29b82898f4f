// Rendering values with patterns.
#include <gtest/gtest.h>

#include <string>

#include "clock/datetime.h"
#include "tests/clock/at.h"

namespace {

// Settings of a Chinese desktop, as the window uses them.
DateTimeSettings ChineseSettings() {
  // Only formats, separators and am/pm words are set here. The month and day names stay the
  // English defaults unless a test overrides them.
  DateTimeSettings s = DefaultDateTimeSettings();
  s.dateSeparator = "-";
  s.shortDateFormat = "yyyy-M-d";
  s.longDateFormat = "yyyy'年'M'月'd'日'";
  s.amWord = "上午";
  s.pmWord = "下午";
  s.longTimeFormat = "H:mm:ss";
  s.shortTimeFormat = "H:mm";
  return s;
}

struct RenderCase {
  const char* pattern;
  TDateTime value;
  const char* expected;
};

// SCOPED_TRACE tags each failure with its pattern. Every case renders with the same settings.
void ExpectRenders(const RenderCase* begin, const RenderCase* end, const DateTimeSettings& settings) {
  for (const RenderCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->pattern);
    EXPECT_EQ(RenderDateTime(c->pattern, c->value, settings), c->expected);
  }
}

// The single-digit parts of Morning show padding. Evening has hour 21 for 12-hour forms and 5 ms
// for millisecond padding.
const TDateTime Morning = At(2012, 5, 6, 9, 5, 7, 45);    // a Sunday
const TDateTime Evening = At(2012, 11, 23, 21, 45, 30, 5);  // a Friday
const TDateTime Midnight = At(2012, 5, 8);
const TDateTime Noon = At(2012, 5, 8, 12, 0, 0);

// The run length picks the form. One or two "y" give a two-digit year, three or more a padded
// four-digit year. "m" gives a number, padded number, short name, then long name. Five "d" insert
// the short date format, six or more the long one. "a" runs act as day names, and case is ignored.
TEST(Render, DateSpecifiers) {
  const RenderCase cases[] = {
      {"yyyy", Morning, "2012"},
      {"yyy", Morning, "2012"},
      {"yyyyy", Morning, "2012"},
      {"yyyy", At(987, 1, 1), "0987"},
      {"yy", At(2005, 1, 1), "05"},
      {"y", At(2005, 1, 1), "05"},
      {"YYYY", Morning, "2012"},
      {"m", Morning, "5"},
      {"mm", Morning, "05"},
      {"mm", Evening, "11"},
      {"mmm", Morning, "May"},
      {"mmm", Evening, "Nov"},
      {"mmmm", Evening, "November"},
      {"mmmmmm", Evening, "November"},
      {"d", Morning, "6"},
      {"dd", Morning, "06"},
      {"dd", Evening, "23"},
      {"ddd", Morning, "Sun"},
      {"dddd", Evening, "Friday"},
      {"aaa", Morning, "Sun"},
      {"aaaa", Evening, "Friday"},
      {"ddddd", Morning, "5/6/12"},
      {"dddddd", Morning, "May 6, 2012"},
      {"ddddddd", Morning, "May 6, 2012"},
      {"yyyy/mm/dd", Morning, "2012/05/06"},
      {"m/d/yy", Evening, "11/23/12"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), DefaultDateTimeSettings());
}

// Runs of "h", "n" and "s" past two letters still give two digits. "z" is unpadded, "zz" gives two
// digits, and three or more give three: 5 ms renders "5", "05", "005".
TEST(Render, TimeSpecifiers) {
  const RenderCase cases[] = {
      {"h", Morning, "9"},
      {"hh", Morning, "09"},
      {"hhhh", Morning, "09"},
      {"hh", Evening, "21"},
      {"h", Midnight, "0"},
      {"n", Morning, "5"},
      {"nn", Morning, "05"},
      {"nnn", Morning, "05"},
      {"s", Morning, "7"},
      {"ss", Morning, "07"},
      {"sss", Morning, "07"},
      {"z", Morning, "45"},
      {"zz", Morning, "45"},
      {"zzz", Morning, "045"},
      {"zzzz", Morning, "045"},
      {"z", Evening, "5"},
      {"zz", Evening, "05"},
      {"hh:nn:ss.zzz", Evening, "21:45:30.005"},
      {"HH:NN:SS", Evening, "21:45:30"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), DefaultDateTimeSettings());
}

// An "h" turns 12-hour when an am/pm form appears in the pattern: 21 becomes 9, and 0 or 12 become
// 12. "AM/PM" and "A/P" keep the letter case written in the pattern. "AMPM" writes the words from
// the settings. An "a" that starts no form after the hour keeps it at 24 hours, yet a later form
// still renders.
TEST(Render, TwelveHourForms) {
  const RenderCase cases[] = {
      {"h AM/PM", Morning, "9 AM"},
      {"h AM/PM", Evening, "9 PM"},
      {"h am/pm", Evening, "9 pm"},
      {"h aM/Pm", Evening, "9 Pm"},
      {"h A/P", Morning, "9 A"},
      {"h a/p", Evening, "9 p"},
      {"h AMPM", Morning, "9 am"},
      {"h ampm", Evening, "9 pm"},
      {"hh AMPM", Midnight, "12 am"},
      {"hh AMPM", Noon, "12 pm"},
      {"h:nn A/P", At(2012, 5, 8, 0, 30), "12:30 A"},
      {"AM/PM h", Evening, "PM 9"},   // the form stands earlier
      {"AMPM hh:nn", Evening, "pm 09:45"},
      {"h 'am/pm'", Evening, "21 am/pm"},  // quoted: no specifier
      {"h 'x' am/pm", Evening, "9 x pm"},  // the lookahead passes over quotes
      {"h ab am/pm", Evening, "21 ab pm"},  // first "a" after the hour decides
      {"h h am/pm", Evening, "21 9 pm"},   // a further "h" ends the lookahead
      {"h", Evening, "21"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), DefaultDateTimeSettings());
}

// "h:m" gives 45, the minutes of Evening, and "hh:mmm" gives a number, not a month name.
TEST(Render, MinutesAfterAnHourMonthOtherwise) {
  const RenderCase cases[] = {
      {"h:m", Evening, "21:45"},
      {"hh:mm", Morning, "09:05"},
      {"hh mm", Morning, "09 05"},
      {"hh:mmm", Morning, "09:05"},  // minutes never become a name
      {"H:MM", Morning, "9:05"},
      {"hh'x'mm", Morning, "09x05"},  // a quoted stretch does not break the link
      {"hh 时 mm", Morning, "09 时 05"},  // a multi-byte character does
      {"hh x mm", Morning, "09 x 05"},  // another letter does too
      {"mm hh", Morning, "05 09"},
      {"hh:nn mm", Morning, "09:05 05"},
      {"ss mm", Morning, "07 05"},
      {"yyyy mm", Morning, "2012 05"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), DefaultDateTimeSettings());
}

// "/" and ":" become the settings' separators. Either quote mark opens literal text in which the
// other mark is plain, and an unclosed quote runs to the end. "''" writes nothing. Letters that
// start no specifier are copied.
TEST(Render, LiteralsQuotesAndSeparators) {
  DateTimeSettings s = DefaultDateTimeSettings();
  s.dateSeparator = "-";
  s.timeSeparator = ".";
  const RenderCase cases[] = {
      {"yyyy/mm/dd hh:nn", Morning, "2012-05-06 09.05"},
      {"'yyyy' yyyy", Morning, "yyyy 2012"},
      {"\"hh\" hh", Morning, "hh 09"},
      {"'say \"x\"' d", Morning, "say \"x\" 6"},
      {"\"it's\" d", Morning, "it's 6"},
      {"d 'unclosed yyyy", Morning, "6 unclosed yyyy"},
      {"d \"unclosed", Morning, "6 unclosed"},
      {"''d", Morning, "6"},
      {"d, b x q", Morning, "6, b x q"},  // letters that are no specifier
      {"d a", Morning, "6 a"},
      {"#1 - 2!", Morning, "#1 - 2!"},
      {"年月日", Morning, "年月日"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), s);
}

TEST(Render, EmptySeparatorsProduceNothing) {
  DateTimeSettings s = DefaultDateTimeSettings();
  s.dateSeparator.clear();
  s.timeSeparator.clear();
  // Each separator collapses to nothing, so "yyyy/mm/dd" gives "20120506".
  EXPECT_EQ(RenderDateTime("yyyy/mm/dd hh:nn", Morning, s), "20120506 0905");
}

// "c", "C" or an empty pattern give the short date, then the long time. The time is left out when
// it is midnight to the second, so 500 ms still counts as midnight. "t" is the short time and two
// or more "t" the long time.
TEST(Render, FormatsInPlace) {
  const RenderCase cases[] = {
      {"c", Morning, "5/6/12 9:05:07 am"},
      {"C", Evening, "11/23/12 9:45:30 pm"},
      {"ccc", Morning, "5/6/12 9:05:07 am"},
      {"c", Midnight, "5/8/12"},
      {"c", At(2012, 5, 8, 0, 0, 0, 500), "5/8/12"},  // milliseconds do not count
      {"", Evening, "11/23/12 9:45:30 pm"},
      {"", Midnight, "5/8/12"},
      {"t", Evening, "9:45 pm"},
      {"tt", Evening, "9:45:30 pm"},
      {"ttt", Morning, "9:05:07 am"},
      {"[ddddd] [t]", Morning, "[5/6/12] [9:05 am]"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), DefaultDateTimeSettings());
}

// Inside an inserted format, "c", "t", "tt", "ddddd" and "dddddd" write nothing while plain
// specifiers still render. "ddddd" on Evening gives 23 from d, five empty inserts between the
// dots, then 11 from m.
TEST(Render, FormatsInPlaceGoOneLevelDeep) {
  DateTimeSettings s = DefaultDateTimeSettings();
  s.shortDateFormat = "d.c.t.tt.ddddd.dddddd.m";
  s.longTimeFormat = "h[c][t]";
  s.shortTimeFormat = "n{tt}";
  const RenderCase cases[] = {
      {"ddddd", Evening, "23......11"},
      {"c", Evening, "23......11 21[][]"},
      {"t", Evening, "45{}"},
      {"tt", Evening, "21[][]"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), s);
}

// On this calendar "g" and "gg" are empty. "e" is the year unpadded and "ee" the year padded to
// two digits.
TEST(Render, EraSpecifiersOnTheGregorianCalendar) {
  const RenderCase cases[] = {
      {"g", Morning, ""},
      {"gg e", Morning, " 2012"},
      {"ee", At(5, 1, 1), "05"},
      {"e", At(5, 1, 1), "5"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), DefaultDateTimeSettings());
}

// What the window's create handler puts in TimeDisplayFormat.
constexpr std::string_view ClockLabelPattern = "yyyy 年 mm 月 dd 日  hh 时 nn 分 ss 秒";

// The pattern has no am/pm form, so the hour stays 24-hour even where the settings hold am/pm
// words. Month and minutes come out by position: "mm" after the year is the month, and "nn" gives
// the minutes.
TEST(Render, TheClockLabelPattern) {
  const TDateTime value = At(2012, 5, 6, 9, 5, 7);
  const std::string expected = "2012 年 05 月 06 日  09 时 05 分 07 秒";
  EXPECT_EQ(RenderDateTime(ClockLabelPattern, value, DefaultDateTimeSettings()), expected);
  EXPECT_EQ(RenderDateTime(ClockLabelPattern, value, ChineseSettings()), expected);
  EXPECT_EQ(RenderDateTime(ClockLabelPattern, At(2012, 5, 6, 21, 5, 7), ChineseSettings()),
            "2012 年 05 月 06 日  21 时 05 分 07 秒");
}

// Values are rounded to the millisecond before splitting. 0.4 ms short of 10:00 renders 10:00:00,
// and 0.4 ms short of midnight carries into the next day.
TEST(Render, RoundsToTheNearestMillisecond) {
  const TDateTime almostTen = At(2012, 5, 8, 10) - 0.4 / 86400000.0;
  EXPECT_EQ(RenderDateTime(ClockLabelPattern, almostTen, DefaultDateTimeSettings()),
            "2012 年 05 月 08 日  10 时 00 分 00 秒");
  const TDateTime almostMidnight = At(2012, 5, 9) - 0.4 / 86400000.0;
  EXPECT_EQ(RenderDateTime("yyyy-mm-dd hh:nn:ss.zzz", almostMidnight, DefaultDateTimeSettings()),
            "2012-05-09 00:00:00.000");
}

// Month names are indexed from 0, so index 4 is May, and index 0 of the day names is Sunday.
// "AMPM" writes the settings' words. "c" and "dddddd" use this desktop's formats, with quoted text
// copied.
TEST(Render, NamesFromTheSettings) {
  const DateTimeSettings s = [] {
    DateTimeSettings c = ChineseSettings();
    c.shortMonthNames[4] = "五月";
    c.longMonthNames[4] = "五月份";
    c.shortDayNames[0] = "周日";
    c.longDayNames[0] = "星期日";
    return c;
  }();
  const RenderCase cases[] = {
      {"mmm mmmm", Morning, "五月 五月份"},
      {"ddd dddd", Morning, "周日 星期日"},
      {"h AMPM", Morning, "9 上午"},
      {"AMPM h", Evening, "下午 9"},
      {"c", Morning, "2012-5-6 9:05:07"},
      {"dddddd", Morning, "2012年5月6日"},
  };
  ExpectRenders(std::begin(cases), std::end(cases), s);
}

// Output ends at 256 bytes. After 255 bytes a three-byte character does not fit, and nothing after
// it is written. The 9-byte name after 250 bytes keeps the two characters that fit in 6 bytes.
// "yyyy" after 254 bytes keeps "20".
TEST(Render, OutputStopsAt256BytesWithoutSplittingACharacter) {
  const DateTimeSettings s = DefaultDateTimeSettings();
  EXPECT_EQ(RenderDateTime(std::string(300, '#'), Morning, s), std::string(256, '#'));
  // 255 single bytes, then a three-byte character that does not fit.
  const std::string pattern = std::string(255, '#') + "年#";
  EXPECT_EQ(RenderDateTime(pattern, Morning, s), std::string(255, '#'));
  // A number that does not fit is cut at the limit; a name is cut by whole characters.
  DateTimeSettings named = s;
  named.longMonthNames[4] = "五月份";
  const std::string rendered = RenderDateTime(std::string(250, '#') + "mmmm", Morning, named);
  EXPECT_EQ(rendered, std::string(250, '#') + "五月");
  EXPECT_EQ(RenderDateTime(std::string(254, '#') + "yyyy", Morning, s), std::string(254, '#') + "20");
  // In-place formats count against the same limit.
  EXPECT_EQ(RenderDateTime(std::string(250, '#') + "c", Morning, s).size(), 256u);
}

// Values outside the calendar render as zeros and empty names instead of throwing.
TEST(Render, NonsenseValuesDoNotFail) {
  const DateTimeSettings s = DefaultDateTimeSettings();
  EXPECT_EQ(RenderDateTime("yyyy-mm-dd hh:nn:ss dddd mmmm", 1e300, s), "0000-00-00 00:00:00  ");
  EXPECT_EQ(RenderDateTime("yyyy-mm-dd", -700000.0, s), "0000-00-00");
}

TEST(DateAndTimeText, UseTheShortDateAndLongTimeFormats) {
  // DateText renders the short date format and TimeText the long time format.
  EXPECT_EQ(DateText(Evening, DefaultDateTimeSettings()), "11/23/12");
  EXPECT_EQ(TimeText(Evening, DefaultDateTimeSettings()), "9:45:30 pm");
  EXPECT_EQ(DateText(Evening, ChineseSettings()), "2012-11-23");
  EXPECT_EQ(TimeText(Morning, ChineseSettings()), "9:05:07");
}

}  // namespace
