#include "ui/qt/pickerkeys.h"

#include <QLocale>
#include <algorithm>
#include <optional>

namespace {

// How a field of a picker takes typed digits: at most `digits` of them, making
// a value of at most `highest`; values below `lowest` (a month "0" on the way
// to "07") are waited past. A field that `waitsForAll` takes its value only
// once all its digits are typed (a year: "20" on the way to "2010" is no year).
struct FieldLimits {
  int digits = 2;
  int lowest = 0;
  int highest = 59;
  bool waitsForAll = false;
};

std::optional<FieldLimits> LimitsOf(QDateTimeEdit::Section field, const QDateTime& value, bool twelveHour) {
  switch (field) {
    case QDateTimeEdit::YearSection: return FieldLimits{4, 1, 9999, true};
    case QDateTimeEdit::MonthSection: return FieldLimits{2, 1, 12};
    case QDateTimeEdit::DaySection: return FieldLimits{2, 1, value.date().daysInMonth()};
    case QDateTimeEdit::HourSection: return twelveHour ? FieldLimits{2, 1, 12} : FieldLimits{2, 0, 23};
    case QDateTimeEdit::MinuteSection:
    case QDateTimeEdit::SecondSection: return FieldLimits{2, 0, 59};
    default: return std::nullopt;  // the AM/PM field takes letters, not digits
  }
}

// value with one field replaced; a day past the end of a new month becomes
// that month's last day.
QDateTime WithField(const QDateTime& value, QDateTimeEdit::Section field, int n, bool twelveHour) {
  const QDate d = value.date();
  const QTime t = value.time();
  const auto date = [](int year, int month, int day) {
    return QDate(year, month, std::min(day, QDate(year, month, 1).daysInMonth()));
  };
  switch (field) {
    case QDateTimeEdit::YearSection: return QDateTime(date(n, d.month(), d.day()), t);
    case QDateTimeEdit::MonthSection: return QDateTime(date(d.year(), n, d.day()), t);
    case QDateTimeEdit::DaySection: return QDateTime(QDate(d.year(), d.month(), n), t);
    case QDateTimeEdit::HourSection: {
      // On a 12-hour clock the hour typed stays in its half of the day.
      const int hour = twelveHour ? n % 12 + (t.hour() >= 12 ? 12 : 0) : n;
      return QDateTime(d, QTime(hour, t.minute(), t.second(), t.msec()));
    }
    case QDateTimeEdit::MinuteSection: return QDateTime(d, QTime(t.hour(), n, t.second(), t.msec()));
    case QDateTimeEdit::SecondSection: return QDateTime(d, QTime(t.hour(), t.minute(), n, t.msec()));
    default: return value;
  }
}

bool StartsWithLetter(const QString& designator, const QString& letter) {
  return !designator.isEmpty() && designator.left(1).compare(letter, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool TPickerFieldKeys::KeyPress(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const QString text = event->text();
  // A capital letter comes with Shift.
  if (modifiers == Qt::ShiftModifier && picker_.currentSection() == QDateTimeEdit::AmPmSection &&
      text.size() == 1 && text[0].isLetter()) {
    return TypeHalfOfDay(text);
  }
  if (modifiers != Qt::NoModifier) return false;
  const int count = picker_.sectionCount();
  switch (event->key()) {
    case Qt::Key_Left:
      SelectField((picker_.currentSectionIndex() + count - 1) % count);
      return true;
    case Qt::Key_Right:
      SelectField((picker_.currentSectionIndex() + 1) % count);
      return true;
    default:
      break;
  }
  if (text.size() != 1) return false;
  if (picker_.currentSection() == QDateTimeEdit::AmPmSection && text[0].isLetter()) return TypeHalfOfDay(text);
  if (text[0] >= u'0' && text[0] <= u'9') {
    TypeDigit(text[0].unicode() - u'0');
    return true;
  }
  return false;
}

void TPickerFieldKeys::SelectField(int index) {
  typed_.clear();
  picker_.setCurrentSectionIndex(index);
  picker_.setSelectedSection(picker_.sectionAt(index));
}

void TPickerFieldKeys::SelectCurrentField() { picker_.setSelectedSection(picker_.currentSection()); }

void TPickerFieldKeys::TypeDigit(int digit) {
  const QDateTimeEdit::Section field = picker_.currentSection();
  const bool twelveHour = picker_.displayedSections() & QDateTimeEdit::AmPmSection;
  if (typed_.isEmpty()) typedOn_ = QDateTime(picker_.date(), picker_.time());
  const std::optional<FieldLimits> limits = LimitsOf(field, typedOn_, twelveHour);
  if (!limits) return;
  QString typed = typed_ + QChar(u'0' + digit);
  if (typed.size() > limits->digits || typed.toInt() > limits->highest) typed = QString(QChar(u'0' + digit));
  typed_ = typed;
  const int n = typed.toInt();
  const bool complete = !limits->waitsForAll || typed.size() == limits->digits;
  if (complete && n >= limits->lowest && n <= limits->highest) {
    // Date and time apart: a whole date-time would be converted between the
    // picker's zone setting and ours.
    const QDateTime changed = WithField(typedOn_, field, n, twelveHour);
    if (field & QDateTimeEdit::DateSections_Mask) {
      picker_.setDate(changed.date());
    } else {
      picker_.setTime(changed.time());
    }
  }
  SelectCurrentField();
}

// The first letter of the locale's AM or PM text moves the time into that half
// of the day, keeping the hour on the clock face; other letters do nothing.
bool TPickerFieldKeys::TypeHalfOfDay(const QString& letter) {
  typed_.clear();
  const QLocale locale = picker_.locale();
  const QTime t = picker_.time();
  std::optional<bool> afternoon;
  if (StartsWithLetter(locale.amText(), letter)) afternoon = false;
  if (StartsWithLetter(locale.pmText(), letter)) afternoon = true;
  if (afternoon) picker_.setTime(QTime(t.hour() % 12 + (*afternoon ? 12 : 0), t.minute(), t.second(), t.msec()));
  SelectCurrentField();
  return true;
}
