// The date-time answers read from Qt locales.
#include <gtest/gtest.h>

#include "ui/qt/localesettings.h"

namespace {

// DateFormatFromQt lowers Qt's month letter M to m and turns single-quoted literals into
// double-quoted ones, keeping y and d. SeparatorOfQtFormat is expected to return the literal text
// after the first field made of the given letters, with the quotes dropped. For example, "AP h:mm"
// skips AP and gives ":", and the one-field "yyyy" gives an empty string.
TEST(LocaleReader, QtPatternsInOurLetters) {
  struct Case {
    const char* qt;
    const char* ours;
    const char* separator;
  };
  const Case cases[] = {
      {"yyyy/M/d", "yyyy/m/d", "/"},
      {"M/d/yy", "m/d/yy", "/"},
      {"dd.MM.yy", "dd.mm.yy", "."},
      {"yyyy-MM-dd", "yyyy-mm-dd", "-"},
      {"yyyy年M月d日dddd", "yyyy年m月d日dddd", "年"},
      {"d 'de' MMMM 'de' yyyy", "d \"de\" mmmm \"de\" yyyy", " de "},
      {"dddd, MMMM d, yyyy", "dddd, mmmm d, yyyy", ", "},
      {"yyyy", "yyyy", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateFormatFromQt(QString::fromUtf8(c.qt)), c.ours) << c.qt;
    EXPECT_EQ(SeparatorOfQtFormat(QString::fromUtf8(c.qt), "dMy"), c.separator) << c.qt;
  }
  struct TimeCase {
    const char* qt;
    const char* separator;
  };
  const TimeCase times[] = {{"HH:mm", ":"}, {"AP h:mm", ":"}, {"h.mm AP", "."}, {"HH 'h' mm", " h "}};
  for (const TimeCase& c : times) EXPECT_EQ(SeparatorOfQtFormat(QString::fromUtf8(c.qt), "hH"), c.separator) << c.qt;
}

// Reads real Qt locales, so the expectations follow Qt's locale data. The Korean short date and
// its separator are left unchecked (nullptr).
TEST(LocaleReader, AnswersOfSomeLocales) {
  struct Case {
    QLocale::Language language;
    QLocale::Territory territory;
    const char* shortDate;
    const char* dateSeparator;
    bool twelveHour, designatorFirst, leadingZero, cjk;
    const char* january;
    const char* sunday;
  };
  const Case cases[] = {
      {QLocale::Chinese, QLocale::China, "yyyy/m/d", "/", false, false, true, true, "一月", "星期日"},
      {QLocale::English, QLocale::UnitedStates, "m/d/yy", "/", true, false, false, false, "January", "Sunday"},
      {QLocale::German, QLocale::Germany, "dd.mm.yy", ".", false, false, true, false, "Januar", "Sonntag"},
      {QLocale::Korean, QLocale::SouthKorea, nullptr, nullptr, true, true, false, true, "1월", "일요일"},
  };
  for (const Case& c : cases) {
    const QLocale locale(c.language, c.territory);
    const LocaleAnswers a = ReadLocaleAnswers(locale);
    const std::string name = locale.name().toStdString();
    if (c.shortDate) {
      EXPECT_EQ(a.shortDateFormat.value_or("?"), c.shortDate) << name;
    }
    if (c.dateSeparator) {
      EXPECT_EQ(a.dateSeparator.value_or("?"), c.dateSeparator) << name;
    }
    EXPECT_EQ(a.timeSeparator.value_or("?"), ":") << name;
    // value_or gets the opposite of the expected answer, so an answer Qt leaves empty fails
    // instead of passing by default; "?" does the same for the text answers.
    EXPECT_EQ(a.twelveHour.value_or(!c.twelveHour), c.twelveHour) << name;
    EXPECT_EQ(a.designatorFirst.value_or(!c.designatorFirst), c.designatorFirst) << name;
    EXPECT_EQ(a.leadingZeroInHours.value_or(!c.leadingZero), c.leadingZero) << name;
    EXPECT_EQ(a.chineseJapaneseOrKorean, c.cjk) << name;
    EXPECT_EQ(a.doubleByteDesktop, c.cjk) << name;
    EXPECT_FALSE(a.eraCalendar);
    // value() throws std::bad_optional_access when the names are missing, which fails the test.
    // Index 0 is expected to be January and Sunday.
    EXPECT_EQ(a.longMonthNames.value()[0], c.january) << name;
    EXPECT_EQ(a.longDayNames.value()[0], c.sunday) << name;
    // Checked against Qt's own amText rather than a fixed word; a missing answer counts as empty.
    EXPECT_EQ(a.amWord.value_or(""), locale.amText().toStdString()) << name;
  }
}

}  // namespace
