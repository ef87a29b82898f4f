/*
 * The Qt side of the main form's controls: self-sizing labels, radio and push buttons with
 * Windows-style keys, the two pickers, a style that widens the time picker's text field, and the
 * banner picture. Each picker keeps a full TDateTime in value_ while its Qt widget shows only the
 * date or the time of it. SetValue writes value_ and then the widget, with showing_ set so the
 * change signal leaves value_ alone. A user's edit reaches value_ through that signal and replaces
 * only the part the picker shows. The label and banner report a click only when a left press is
 * followed by a left release inside them.
 */
#include "ui/qt/qtcontrols.h"

#include <QCalendarWidget>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>

namespace {

QDate QDateOf(TDateTime value) {
  const CalendarDate d = SplitDate(value);
  return QDate(d.year, d.month, d.day);
}

QTime QTimeOf(TDateTime value) {
  const ClockTime t = SplitTime(value);
  return QTime(t.hour, t.minute, t.second, t.millisecond);
}

// A click is a left-button release inside the widget after a left press on it, so pressing and
// then releasing outside the widget reports nothing.
bool IsClickRelease(QMouseEvent* event, const QWidget* widget, bool pressed) {
  return pressed && event->button() == Qt::LeftButton && widget->rect().contains(event->position().toPoint());
}

}  // namespace

TQtButton::TQtButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  // Enter is handled in keyPressEvent below rather than through Qt's auto-default button handling.
  setAutoDefault(false);
}

void TQtButton::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The keypad's Enter carries KeypadModifier, so masking it lets both Enter keys click.
  // Shift+Enter and other combinations go on to QPushButton.
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    event->accept();
    click();
    return;
  }
  QPushButton::keyPressEvent(event);
}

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

// For example, a text 60 pixels wide in a font 16 pixels high gives a 64 x 20 label.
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
  // The size depends on the font, so it is measured again whenever the font changes.
  if (event->type() == QEvent::FontChange) SizeToText();
}

void TQtLabel::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(event);
}

void TQtLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Whether this release is a click is decided before pressed_ is cleared, and the signal is sent
  // only after QLabel has handled the release.
  const bool click = IsClickRelease(event, this, pressed_);
  pressed_ = false;
  QLabel::mouseReleaseEvent(event);
  if (click) emit clicked();
}

TQtRadio::TQtRadio(const QString& text, QWidget* parent) : QRadioButton(text, parent) {}

TQtDatePicker::TQtDatePicker(QWidget* parent) : TFieldKeysEdit<QDateEdit>(parent) {
  setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  setDateRange(QDate(1, 1, 1), QDate(9999, 12, 31));  // the years a TDateTime date may have
  setCalendarPopup(true);
  calendarWidget()->window()->installEventFilter(this);
  // showing_ is set only while SetValue is running, and value_ already holds that value. A user's
  // edit keeps the time of day: a value at 14:30 moved to another day stays at 14:30 on that day.
  connect(this, &QDateEdit::dateChanged, this, [this](QDate date) {
    if (showing_ || !date.isValid()) return;
    value_ = ComposeDateTime(CalendarDate{date.year(), date.month(), date.day()}, SplitTime(value_));
  });
}

void TQtDatePicker::SetValue(TDateTime value) {
  value_ = value;
  // showing_ makes the dateChanged slot skip this change, so value_ stays exactly as given instead
  // of being rebuilt from the date shown.
  showing_ = true;
  setDate(QDateOf(value));
  showing_ = false;
}

// The calendar opens as on a click of the drop-down arrow.
void TQtDatePicker::OpenCalendar() {
  // A combo-box style option built from the picker gives the place where the style draws the
  // drop-down arrow. A synthetic left press at its centre then goes straight to QDateEdit's own
  // mouse handler.
  QStyleOptionComboBox option;
  option.initFrom(this);
  option.editable = true;
  option.subControls = QStyle::SC_All;
  const QPoint arrow =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this).center();
  QMouseEvent press(QEvent::MouseButtonPress, arrow, mapToGlobal(arrow), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QDateEdit::mousePressEvent(&press);
}

bool TQtDatePicker::eventFilter(QObject* watched, QEvent* event) {
  if (watched == calendarWidget()->window()) {
    if (event->type() == QEvent::Show) {
      // The shown date is remembered when the calendar appears. Before the first opening it is
      // invalid, so Escape restores nothing.
      calendarOpenedOn_ = date();
      calendarWidget()->setFocus(Qt::PopupFocusReason);  // the keys go to its days
    } else if (event->type() == QEvent::KeyPress &&
               static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel) && calendarOpenedOn_.isValid()) {
      setDate(calendarOpenedOn_);  // the calendar closes itself
    }
  }
  // The base filter always runs, so a release in the line edit still selects the field it lands
  // on.
  return TFieldKeysEdit<QDateEdit>::eventFilter(watched, event);
}

void TQtDatePicker::keyPressEvent(QKeyEvent* event) {
  // Masking KeypadModifier lets the keypad's arrow keys count with Alt too.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  const bool f4 = event->key() == Qt::Key_F4 && modifiers == Qt::NoModifier;
  const bool altDown = event->key() == Qt::Key_Down && modifiers == Qt::AltModifier;
  const bool altUp = event->key() == Qt::Key_Up && modifiers == Qt::AltModifier;
  if (f4 || altDown) {
    event->accept();
    OpenCalendar();
    return;
  }
  if (altUp) {  // closes a Windows drop-down; it steps no field here either
    event->accept();
    return;
  }
  // Any other key goes to the field keys and then to QDateEdit.
  TFieldKeysEdit<QDateEdit>::keyPressEvent(event);
}

TQtTimePicker::TQtTimePicker(QWidget* parent)
    : TFieldKeysEdit<QTimeEdit>(parent), style_(new TTextRoomStyle) {
  // A widget does not own a style set on it, so parenting the style to the picker deletes it along
  // with the picker.
  style_->setParent(this);
  setStyle(style_);
  UseLocaleFormat();
  setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  connect(this, &QTimeEdit::timeChanged, this, [this](QTime time) {
    if (showing_ || !time.isValid()) return;
    // This works like the date picker's slot: the date part of value_ is kept and only the time of
    // day is replaced.
    value_ = ComposeDateTime(SplitDate(value_), ClockTime{time.hour(), time.minute(), time.second(), time.msec()});
  });
}

void TQtTimePicker::UseLocaleFormat() {
  // showing_ keeps value_ unchanged if the format change emits timeChanged. The room needed is
  // measured again because it depends on the format.
  showing_ = true;
  setDisplayFormat(LocaleTimePickerFormat(QLocale::system()));
  showing_ = false;
  MakeRoomForText();
}

void TQtTimePicker::changeEvent(QEvent* event) {
  TFieldKeysEdit<QTimeEdit>::changeEvent(event);
  if (event->type() == QEvent::FontChange) MakeRoomForText();
}

// The widest text of the day in the picker's format and font, and the 2 pixels
// a line edit keeps free on either side of it.
void TQtTimePicker::MakeRoomForText() {
  const QFontMetrics metrics(font());
  int widest = 0;
  // Every hour is measured at three times with different minute and second digits, and the widest
  // resulting text is kept. This covers one- and two-digit hours and both halves of the day.
  for (int hour = 0; hour < 24; ++hour) {
    for (const QTime t : {QTime(hour, 0, 0), QTime(hour, 58, 58), QTime(hour, 59, 59)}) {
      widest = std::max(widest, metrics.horizontalAdvance(locale().toString(t, displayFormat())));
    }
  }
  style_->SetTextWidth(widest + 4);
  QEvent relayout(QEvent::StyleChange);  // the spin box places its text field anew
  QCoreApplication::sendEvent(this, &relayout);
  update();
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
  // Removes each run of t's together with optional brackets and the spaces around it. For example,
  // "HH:mm:ss (t)" becomes "HH:mm:ss". If nothing is left, "HH:mm:ss" is used.
  format.remove(QRegularExpression(QStringLiteral("\\s*\\(?t+\\)?\\s*")));
  format = format.trimmed();
  return format.isEmpty() ? QStringLiteral("HH:mm:ss") : format;
}

QRect TTextRoomStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                                     const QWidget* widget) const {
  const QRect base = QProxyStyle::subControlRect(control, option, part, widget);
  // Only spin boxes are changed. Their layout is left as it is when the field already fits the
  // text or when there are no buttons.
  if (control != CC_SpinBox) return base;
  const QRect field = QProxyStyle::subControlRect(control, option, SC_SpinBoxEditField, widget);
  const QRect up = QProxyStyle::subControlRect(control, option, SC_SpinBoxUp, widget);
  if (field.width() >= textWidth_ || up.isEmpty()) return base;

  constexpr int NarrowestButtons = 10;
  const QRect whole = option->rect;
  const int fieldLeft = whole.left() + 1;  // just inside the frame's line
  // The field is capped so the buttons keep at least NarrowestButtons pixels. For example, with
  // the whole box from 0 to 99 and textWidth_ 90, fieldRight is min(91, 89) - 1 = 88 and the
  // buttons begin at 89.
  const int fieldRight = std::min(fieldLeft + textWidth_, whole.right() - NarrowestButtons) - 1;
  switch (part) {
    case SC_SpinBoxEditField: return QRect(QPoint(fieldLeft, field.top()), QPoint(fieldRight, field.bottom()));
    case SC_SpinBoxUp:
    // Both buttons begin just right of the field and keep their own top and bottom and the style's
    // right edge.
    case SC_SpinBoxDown: return QRect(QPoint(fieldRight + 1, base.top()), base.bottomRight());
    default: return base;
  }
}

TQtImage::TQtImage(const QPixmap& picture, QWidget* parent) : QWidget(parent), picture_(picture) {}

void TQtImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Its size on the screen in the desktop's units is its pixels over the
  // screen's pixels per unit: drawn pixel for pixel, never stretched.
  QPixmap unscaled = picture_;
  unscaled.setDevicePixelRatio(devicePixelRatioF());
  painter.drawPixmap(0, 0, unscaled);
}

void TQtImage::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QWidget::mousePressEvent(event);
}

void TQtImage::mouseReleaseEvent(QMouseEvent* event) {
  // This uses the same press-and-release rule as TQtLabel.
  const bool click = IsClickRelease(event, this, pressed_);
  pressed_ = false;
  QWidget::mouseReleaseEvent(event);
  if (click) emit clicked();
}
