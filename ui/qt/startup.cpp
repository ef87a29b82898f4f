#include "ui/qt/startup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "ui/apptitle.h"
#include "ui/endprocess.h"
#include "ui/qt/mainwindow.h"

void InstallQtTranslations(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
  } else {
    delete translator;
  }
}

void SetUpApplication(QApplication& app) {
  // The X11 class of every window is this name (its instance the program
  // file's name); the desktop entry is timesync.desktop. No display name is
  // set: Qt would append it to the caption.
  QCoreApplication::setApplicationName(
      QString::fromStdString(ApplicationTitleOf(QCoreApplication::applicationFilePath().toStdString())));
  QGuiApplication::setDesktopFileName(QStringLiteral("timesync"));
  QApplication::setQuitOnLastWindowClosed(false);  // a worker box left open does not keep us alive
  InstallQtTranslations(app);
  ReadDateTimeSettingsFromSystemLocale();
}

void RunMessageLoop(QApplication& app, TFrmMainWindow& FrmMain) {
  // exit, not quit: quit would first close every window, the worker's notice
  // box among them, and so let the worker go on to delete its file on the way out.
  //
  // Closed while a clock change is under way (WaitModally): the process ends at
  // once, without waiting for the change or the permission prompt before it.
  // That cannot leave a change half made: it is one request to timedated (a
  // step its own single clock_settime makes, or refuses, whatever becomes of
  // this process; if the request had not left yet, nothing is changed), or,
  // without timedated, the one clock_settime of our own; and there is nothing
  // to tell the desktop afterwards on Linux.
  QObject::connect(&FrmMain, &TFrmMainWindow::Closed, &app, [&FrmMain] {
    if (FrmMain.Waiting()) EndProcess(0);
    QCoreApplication::exit(0);
  });
  FrmMain.ShowFirstTime();
  EndProcess(app.exec());
}
