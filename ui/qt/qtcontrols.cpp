#include "ui/qt/qtcontrols.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>

namespace {

QDate QDateOf(TDateTime value) {
  const CalendarDate d = SplitDate(value);
  return QDate(d.year, d.month, d.day);
}

QTime QTimeOf(TDateTime value) {
  const ClockTime t = SplitTime(value);
  return QTime(t.hour, t.minute, t.second, t.millisecond);
}

bool IsClickRelease(QMouseEvent* event, const QWidget* widget, bool pressed) {
  return pressed && event->button() == Qt::LeftButton && widget->rect().contains(event->position().toPoint());
}

}  // namespace

TQtLabel::TQtLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setWordWrap(false);
  setTextFormat(Qt::PlainText);
  setFocusPolicy(Qt::NoFocus);  // reached by the arrow keys only (see TFrmMainWindow)
  SizeToText();
}

std::string TQtLabel::Text() const { return text().toStdString(); }

void TQtLabel::SetText(const std::string& text) {
  setText(QString::fromStdString(text));
  SizeToText();
}

void TQtLabel::SizeToText() {
  if (text().isEmpty()) {
    resize(4, 4);
    return;
  }
  const QFontMetrics metrics(font());
  resize(metrics.horizontalAdvance(text()) + 4, metrics.height() + 4);
}

void TQtLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) SizeToText();
}

void TQtLabel::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(event);
}

void TQtLabel::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = IsClickRelease(event, this, pressed_);
  pressed_ = false;
  QLabel::mouseReleaseEvent(event);
  if (click) emit clicked();
}

TQtRadio::TQtRadio(const QString& text, QWidget* parent) : QRadioButton(text, parent) {}

TQtDatePicker::TQtDatePicker(QWidget* parent) : QDateEdit(parent) {
  setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  setCalendarPopup(true);
  connect(this, &QDateEdit::dateChanged, this, [this](QDate date) {
    if (showing_ || !date.isValid()) return;
    value_ = ComposeDateTime(CalendarDate{date.year(), date.month(), date.day()}, SplitTime(value_));
  });
}

void TQtDatePicker::SetValue(TDateTime value) {
  value_ = value;
  showing_ = true;
  setDate(QDateOf(value));
  showing_ = false;
}

TQtTimePicker::TQtTimePicker(QWidget* parent) : QTimeEdit(parent) {
  UseLocaleFormat();
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  connect(this, &QTimeEdit::timeChanged, this, [this](QTime time) {
    if (showing_ || !time.isValid()) return;
    value_ = ComposeDateTime(SplitDate(value_), ClockTime{time.hour(), time.minute(), time.second(), time.msec()});
  });
}

void TQtTimePicker::UseLocaleFormat() {
  showing_ = true;
  setDisplayFormat(LocaleTimePickerFormat(QLocale::system()));
  showing_ = false;
}

void TQtTimePicker::SetValue(TDateTime value) {
  value_ = value;
  showing_ = true;
  setTime(QTimeOf(value));
  showing_ = false;
}

QString LocaleTimePickerFormat(const QLocale& locale) {
  // The long format is the one with seconds; a time zone ("t") has no place in
  // a picker of the local time.
  QString format = locale.timeFormat(QLocale::LongFormat);
  format.remove(QRegularExpression(QStringLiteral("\\s*\\(?t+\\)?\\s*")));
  format = format.trimmed();
  return format.isEmpty() ? QStringLiteral("HH:mm:ss") : format;
}

TQtImage::TQtImage(const QPixmap& picture, QWidget* parent) : QWidget(parent), picture_(picture) {}

void TQtImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture_);
}

void TQtImage::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QWidget::mousePressEvent(event);
}

void TQtImage::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = IsClickRelease(event, this, pressed_);
  pressed_ = false;
  QWidget::mouseReleaseEvent(event);
  if (click) emit clicked();
}
