#include "ui/qt/localesettings.h"

namespace {

bool IsPatternLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Calls each(text, quoted) for every run of a Qt pattern: a quoted text (quotes
// dropped, '' read as one quote), a run of one letter, or one other character.
template <class Each>
void ForEachQtRun(const QString& format, Each each) {
  for (qsizetype i = 0; i < format.size();) {
    const QChar c = format[i];
    if (c == u'\'') {
      QString text;
      qsizetype j = i + 1;
      if (j < format.size() && format[j] == u'\'') {
        each(QStringLiteral("'"), true);
        i = j + 1;
        continue;
      }
      while (j < format.size()) {
        if (format[j] == u'\'') {
          if (j + 1 < format.size() && format[j + 1] == u'\'') {
            text += u'\'';
            j += 2;
            continue;
          }
          break;
        }
        text += format[j++];
      }
      each(text, true);
      i = j + 1;
    } else if (IsPatternLetter(c)) {
      qsizetype j = i;
      while (j < format.size() && format[j] == c) ++j;
      each(format.mid(i, j - i), false);
      i = j;
    } else {
      each(QString(c), false);
      ++i;
    }
  }
}

}  // namespace

std::string DateFormatFromQt(const QString& qtFormat) {
  QString out;
  ForEachQtRun(qtFormat, [&out](const QString& run, bool quoted) {
    if (quoted) {
      // Our quoted text uses double quotes, which never stand in a Qt pattern.
      out += u'"' + run + u'"';
    } else if (IsPatternLetter(run[0])) {
      const QChar letter = run[0];
      if (letter == u'd' || letter == u'M' || letter == u'y') {
        out += run.toLower();
      } else {
        out += u'"' + run + u'"';  // not a date letter of ours: keep it as text
      }
    } else {
      out += run;
    }
  });
  return out.toStdString();
}

std::string SeparatorOfQtFormat(const QString& qtFormat, const QString& fieldLetters) {
  QString separator;
  enum { BeforeField, AfterField, Done } state = BeforeField;
  ForEachQtRun(qtFormat, [&](const QString& run, bool quoted) {
    if (state == Done) return;
    const bool field = !quoted && IsPatternLetter(run[0]);
    if (state == BeforeField) {
      if (field && fieldLetters.contains(run[0])) state = AfterField;
    } else if (field) {
      state = Done;
    } else {
      separator += run;
    }
  });
  if (state != Done) return {};
  return separator.toStdString();
}

LocaleAnswers ReadLocaleAnswers(const QLocale& locale) {
  LocaleAnswers a;
  const QString shortDate = locale.dateFormat(QLocale::ShortFormat);
  const QString longDate = locale.dateFormat(QLocale::LongFormat);
  const QString time = locale.timeFormat(QLocale::LongFormat);
  const QString shortTime = locale.timeFormat(QLocale::ShortFormat);

  if (auto s = SeparatorOfQtFormat(shortDate, QStringLiteral("dMy")); !s.empty()) a.dateSeparator = s;
  if (!shortDate.isEmpty()) a.shortDateFormat = DateFormatFromQt(shortDate);
  if (!longDate.isEmpty()) a.longDateFormat = DateFormatFromQt(longDate);
  if (auto s = SeparatorOfQtFormat(shortTime, QStringLiteral("hH")); !s.empty()) a.timeSeparator = s;
  if (!locale.decimalPoint().isEmpty()) a.decimalSeparator = locale.decimalPoint().toStdString();
  if (!locale.amText().isEmpty()) a.amWord = locale.amText().toStdString();
  if (!locale.pmText().isEmpty()) a.pmWord = locale.pmText().toStdString();

  // Hours, designator and leading zero, from the time pattern's runs.
  bool twelveHour = false, designatorFirst = false, leadingZero = false, sawHour = false;
  ForEachQtRun(time, [&](const QString& run, bool quoted) {
    if (quoted) return;
    const QChar c = run[0];
    if ((c == u'h' || c == u'H') && !sawHour) {
      sawHour = true;
      leadingZero = run.size() >= 2;
    } else if (c == u'a' || c == u'A') {
      twelveHour = true;
      if (!sawHour) designatorFirst = true;
    }
  });
  if (sawHour) {
    a.twelveHour = twelveHour;
    a.designatorFirst = designatorFirst;
    a.leadingZeroInHours = leadingZero;
  }

  std::array<std::string, 12> shortMonths, longMonths;
  for (int m = 1; m <= 12; ++m) {
    shortMonths[m - 1] = locale.monthName(m, QLocale::ShortFormat).toStdString();
    longMonths[m - 1] = locale.monthName(m, QLocale::LongFormat).toStdString();
  }
  std::array<std::string, 7> shortDays, longDays;
  for (int d = 0; d < 7; ++d) {
    const int qtDay = d == 0 ? 7 : d;  // Qt counts from Monday = 1; ours from Sunday = 0
    shortDays[d] = locale.dayName(qtDay, QLocale::ShortFormat).toStdString();
    longDays[d] = locale.dayName(qtDay, QLocale::LongFormat).toStdString();
  }
  a.shortMonthNames = shortMonths;
  a.longMonthNames = longMonths;
  a.shortDayNames = shortDays;
  a.longDayNames = longDays;

  const QLocale::Language language = locale.language();
  a.chineseJapaneseOrKorean =
      language == QLocale::Chinese || language == QLocale::Japanese || language == QLocale::Korean;
  a.eraCalendar = false;  // QLocale speaks the Gregorian calendar
  // The desktop's own text is UTF-8 here; these are the languages whose
  // Windows code pages (936, 950, 932, 949) are double-byte ones.
  a.doubleByteDesktop = a.chineseJapaneseOrKorean;
  return a;
}
