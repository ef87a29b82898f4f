// The start-up that every build of the Qt program shares, around the parts its
// own `main` makes: the application object's settings, the date-time settings,
// and the message loop with the end of the process.
#pragma once

class QApplication;
class QCoreApplication;
class TFrmMainWindow;

// Qt's own texts (the boxes' button, the calendar, the context menus) in the
// system locale's language, from the translations Qt ships, where there are any.
void InstallQtTranslations(QCoreApplication& app);

// The application's title as its name (the X11 class), the desktop entry it
// belongs to, Qt's translations, and the date-time settings of the system locale.
void SetUpApplication(QApplication& app);

// Shows FrmMain for the first time and runs the message loop until it is
// closed; then ends the process with the loop's code, leaving the fetch worker
// and everything main made as they are (EndProcess).
[[noreturn]] void RunMessageLoop(QApplication& app, TFrmMainWindow& FrmMain);
