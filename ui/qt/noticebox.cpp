#include "ui/qt/noticebox.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QScreen>
#include <algorithm>

#include "timeservice/messagebox.h"

namespace {

QMessageBox::Icon IconOf(unsigned flags) {
  switch (flags & 0xF0) {
    case MB_Error: return QMessageBox::Critical;
    case MB_Warning: return QMessageBox::Warning;
    case MB_Information: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

// Longer than this, or on more lines, a text would make the box's own label
// taller than a small screen (and laying it out costs seconds for a megabyte).
constexpr qsizetype LongTextLength = 400;
constexpr qsizetype LongTextLines = 15;

bool IsLong(const QString& text) { return text.size() > LongTextLength || text.count(u'\n') >= LongTextLines; }

// The text as the field shows it: a line longer than LongestShownLine is shown
// as several, broken after a blank near the limit where there is one. (The
// field lays out a whole line at once: a megabyte on one line takes seconds.)
constexpr qsizetype LongestShownLine = 1000;

QString InShownLines(const QString& text) {
  QString shown;
  shown.reserve(text.size() + text.size() / LongestShownLine + 1);
  qsizetype lineStart = 0;
  while (lineStart <= text.size()) {
    qsizetype lineEnd = text.indexOf(u'\n', lineStart);
    if (lineEnd < 0) lineEnd = text.size();
    qsizetype from = lineStart;
    while (lineEnd - from > LongestShownLine) {
      qsizetype cut = from + LongestShownLine;
      for (qsizetype i = cut; i > from + LongestShownLine / 2; --i) {
        if (text[i - 1].isSpace()) {
          cut = i;
          break;
        }
      }
      if (text[cut - 1].isHighSurrogate()) --cut;  // never inside a character
      shown += QStringView(text).mid(from, cut - from);
      shown += u'\n';
      from = cut;
    }
    shown += QStringView(text).mid(from, lineEnd - from);
    if (lineEnd < text.size()) shown += u'\n';
    lineStart = lineEnd + 1;
  }
  return shown;
}

QRect ScreenOf(const QWidget* parent) {
  QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

QMessageBox* NewMessageBox(const std::string& text, const std::string& title, unsigned flags, QWidget* parent) {
  const QString whole = QString::fromStdString(text);
  auto* box = new QMessageBox(IconOf(flags), QString::fromStdString(title), QString(), QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  if (!IsLong(whole)) {
    box->setText(whole);
    return box;
  }

  auto* field = new QPlainTextEdit(box);
  field->setObjectName(QString::fromLatin1(LongTextFieldName));
  field->setReadOnly(true);
  field->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  field->setPlainText(InShownLines(whole));
  const QRect screen = ScreenOf(parent);
  field->setFixedSize(std::min(480, screen.width() * 2 / 3), std::min(320, screen.height() / 2));
  // The field takes the place of the box's text label.
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")); label && box->layout()) {
    delete box->layout()->replaceWidget(label, field);
    label->hide();
  }
  return box;
}
