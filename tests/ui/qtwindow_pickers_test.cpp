// The Qt main window's date and time pickers: the value each keeps, their
// fields by keys, the calendar, and the time picker's whole text.
#include <QCalendarWidget>
#include <QLineEdit>
#include <QLocale>

#include "clock/clockstate.h"
#include "tests/clock/zonefortest.h"

#include "tests/ui/qtwindow_fixture.h"

namespace {

TEST_F(QtWindowTest, EachPickerKeepsAFullDateAndTime) {
  const TDateTime value = ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{17, 18, 19, 0});
  window.DtpDate->SetValue(value);
  window.DtpTime->SetValue(value);
  window.DtpDate->setDate(QDate(2011, 5, 6));  // what the user's edit does
  window.DtpTime->setTime(QTime(4, 5, 6));
  EXPECT_EQ(SplitDate(window.DtpDate->Value()), (CalendarDate{2011, 5, 6}));
  EXPECT_EQ(SplitTime(window.DtpDate->Value()), (ClockTime{17, 18, 19, 0}));
  EXPECT_EQ(SplitDate(window.DtpTime->Value()), (CalendarDate{2010, 2, 3}));
  EXPECT_EQ(SplitTime(window.DtpTime->Value()), (ClockTime{4, 5, 6, 0}));
}

// The date picker's calendar opens on F4 and on Alt+Down (neither steps a
// field); Escape closes it and keeps the date, Enter takes the day chosen.
TEST_F(QtWindowTest, DatePickerCalendarOpensByKeys) {
  EnterManualMode();
  const QDate start(2010, 2, 3);
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{4, 5, 6, 0}));
  window.DtpDate->setFocus(Qt::TabFocusReason);
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_Down, Qt::KeyboardModifiers(Qt::AltModifier)},
                                       std::pair{Qt::Key_F4, Qt::KeyboardModifiers(Qt::NoModifier)}}) {
    SCOPED_TRACE(key == Qt::Key_F4 ? "F4" : "Alt+Down");
    Keys({{key, modifiers}});
    ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    EXPECT_EQ(window.DtpDate->date(), start) << "opening steps no field";
    EXPECT_NE(QApplication::activePopupWidget()->findChild<QCalendarWidget*>(), nullptr);
    Keys({{Qt::Key_Right, Qt::NoModifier}});
    EXPECT_EQ(window.DtpDate->date(), start.addDays(1)) << "the calendar takes the arrows";
    Keys({{Qt::Key_Escape, Qt::NoModifier}});
    EXPECT_TRUE(WaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_EQ(window.DtpDate->date(), start) << "Escape keeps the date";
  }

  Keys({{Qt::Key_F4, Qt::NoModifier}});
  ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
  Keys({{Qt::Key_Right, Qt::NoModifier}, {Qt::Key_Down, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}});
  EXPECT_TRUE(WaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 11)) << "a day on and a week on, taken";
  EXPECT_EQ(SplitTime(window.DtpDate->Value()), (ClockTime{4, 5, 6, 0}));

  Keys({{Qt::Key_Up, Qt::AltModifier}});
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 11)) << "Alt+Up steps nothing either";
}


// Entering a picker selects a field; Left and Right go from field to field;
// digits typed replace the selected field. (In a zone away from UTC, where a
// conversion between zone settings would show.)
TEST_F(QtWindowTest, PickerFieldsByKeys) {
  ZoneForTest zone("Europe/Berlin");
  EnterManualMode();
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2008, 12, 20}, ClockTime{}));
  window.DtpTime->SetValue(ComposeDateTime(CalendarDate{2008, 12, 20}, ClockTime{17, 18, 19, 0}));
  window.RBtnHand->setFocus();

  Keys({{Qt::Key_Tab, Qt::NoModifier}});
  ASSERT_EQ(QApplication::focusWidget(), window.DtpDate);
  EXPECT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::YearSection);
  EXPECT_EQ(window.DtpDate->findChild<QLineEdit*>()->selectedText(), QString("2008")) << "selected on entry";
  Type("2010");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->findChild<QLineEdit*>()->selectedText(), QString("12"));
  Type("02");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  Type("03");
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 3));
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::YearSection) << "round from the last field";
  Keys({{Qt::Key_Left, Qt::NoModifier}, {Qt::Key_Left, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::MonthSection);
  Type("7");
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 7, 3)) << "one digit is a value too";
  Type("1");
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 1, 3)) << "17 is no month: the 1 starts over";
  Keys({{Qt::Key_Up, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 2, 3)) << "Up steps the selected field";

  Keys({{Qt::Key_Tab, Qt::NoModifier}});
  ASSERT_EQ(QApplication::focusWidget(), window.DtpTime);
  EXPECT_EQ(window.DtpTime->currentSection(), QDateTimeEdit::HourSection);
  EXPECT_FALSE(window.DtpTime->findChild<QLineEdit*>()->selectedText().isEmpty()) << "selected on entry";
  Type("04");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  Type("05");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  Type("06");
  EXPECT_EQ(window.DtpTime->time().hour() % 12, 4);
  EXPECT_EQ(window.DtpTime->time().minute(), 5);
  EXPECT_EQ(window.DtpTime->time().second(), 6);
  EXPECT_EQ(SplitTime(window.DtpTime->Value()).minute, 5);
  EXPECT_EQ(SplitDate(window.DtpTime->Value()), (CalendarDate{2008, 12, 20})) << "the time picker keeps its date";

  // What 确定 takes from them.
  StoreServerTime(NotFetchedTime);
  window.DtpTime->setTime(QTime(4, 5, 6));
  WhenMainBoxOpens([](QMessageBox* box) { box->accept(); });
  window.BtnOk->click();
  ASSERT_EQ(clock.sets.size(), 1u);
  EXPECT_EQ(clock.sets[0], (SystemTimeFields{2010, 2, 0, 3, 4, 5, 6, 0}));
}

// A year is taken once its four digits are typed: on the way there the picker
// keeps the year it had, and a year left unfinished keeps it too.
TEST_F(QtWindowTest, AYearIsTakenWhenItsFourDigitsAreTyped) {
  EnterManualMode();
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2008, 12, 20}, ClockTime{}));
  window.DtpDate->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(window.DtpDate->currentSection(), QDateTimeEdit::YearSection);
  struct Step {
    const char* typed;
    QDate shown;
  };
  const Step steps[] = {{"2", QDate(2008, 12, 20)}, {"0", QDate(2008, 12, 20)}, {"1", QDate(2008, 12, 20)},
                        {"0", QDate(2010, 12, 20)}};
  for (const Step& step : steps) {
    Type(step.typed);
    EXPECT_EQ(window.DtpDate->date(), step.shown) << "after " << step.typed;
  }
  Type("19");
  Keys({{Qt::Key_Right, Qt::NoModifier}});
  EXPECT_EQ(window.DtpDate->date(), QDate(2010, 12, 20)) << "left after two digits";
  Keys({{Qt::Key_Left, Qt::NoModifier}});
  Type("20");
  window.BtnOk->setFocus();
  EXPECT_EQ(SplitDate(window.DtpDate->Value()), (CalendarDate{2010, 12, 20})) << "left by the focus";
}

// In the AM/PM field the first letter of either half sets it, and it stays
// when the field is left: 确定 takes it.
TEST_F(QtWindowTest, TheHalfOfTheDayByItsFirstLetter) {
  EnterManualMode();
  window.DtpTime->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  window.DtpTime->setDisplayFormat(QStringLiteral("h:mm:ss AP"));
  window.DtpDate->SetValue(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{}));
  window.DtpTime->SetValue(ComposeDateTime(CalendarDate{2010, 2, 3}, ClockTime{4, 5, 6, 0}));
  window.DtpTime->setFocus(Qt::TabFocusReason);
  Keys({{Qt::Key_Left, Qt::NoModifier}});
  ASSERT_EQ(window.DtpTime->currentSection(), QDateTimeEdit::AmPmSection);
  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int hour;
  };
  const Step steps[] = {{Qt::Key_P, Qt::NoModifier, 16},  {Qt::Key_P, Qt::NoModifier, 16},
                        {Qt::Key_A, Qt::ShiftModifier, 4}, {Qt::Key_X, Qt::NoModifier, 4},
                        {Qt::Key_P, Qt::ShiftModifier, 16}};
  for (const Step& step : steps) {
    Keys({{step.key, step.modifiers}});
    EXPECT_EQ(window.DtpTime->time().hour(), step.hour) << QTest::toString(step.key);
    EXPECT_EQ(window.DtpTime->currentSection(), QDateTimeEdit::AmPmSection);
  }
  Keys({{Qt::Key_Tab, Qt::NoModifier}});
  ASSERT_EQ(QApplication::focusWidget(), window.BtnOk);
  EXPECT_EQ(window.DtpTime->time(), QTime(16, 5, 6)) << "the half stays once the field is left";
  EXPECT_EQ(SplitTime(window.DtpTime->Value()), (ClockTime{16, 5, 6, 0}));
  WhenMainBoxOpens([](QMessageBox* box) { box->accept(); });
  window.BtnOk->click();
  ASSERT_EQ(clock.sets.size(), 1u);
  EXPECT_EQ(clock.sets[0].wHour, 16);
}

// The time picker keeps its size and shows its whole text, AM/PM included,
// at every hour of the day.
TEST_F(QtWindowTest, TimePickerShowsItsWholeText) {
  EXPECT_EQ(window.DtpTime->size(), QSize(80, 21));
  QLineEdit* text = window.DtpTime->findChild<QLineEdit*>();
  ASSERT_NE(text, nullptr);
  const QFontMetrics metrics(text->font());
  for (int hour = 0; hour < 24; ++hour) {
    window.DtpTime->setTime(QTime(hour, 58, 58));
    // QLineEdit keeps 2 pixels free on each side of its text.
    const int room = text->contentsRect().width() - text->textMargins().left() - text->textMargins().right() - 4;
    EXPECT_LE(metrics.horizontalAdvance(text->text()), room) << text->text().toStdString();
  }
}

}  // namespace
