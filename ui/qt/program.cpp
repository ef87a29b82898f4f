#include "ui/qt/program.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <filesystem>

#include "buildsettings.h"
#include "ui/apptitle.h"
#include "ui/qt/frmmainwindow.h"
#include "ui/qt/workerboxes.h"

void InstallQtTranslations(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
  } else {
    delete translator;
  }
}

int RunProgram(int /*argc*/, char** argv, const std::function<ProgramParts()>& makeParts) {
  // The program takes no command line: Qt sees the program's name only, so none
  // of its own options (-platform, -style, ...) apply either.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QCoreApplication::setApplicationName(
      QString::fromStdString(ApplicationTitleOf(QCoreApplication::applicationFilePath().toStdString())));
  QApplication::setQuitOnLastWindowClosed(false);  // a worker box left open does not keep us alive
  InstallQtTranslations(app);

  ReadDateTimeSettingsFromSystemLocale();

  ProgramParts parts = makeParts();
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  TQtWorkerBoxes workerBoxes(&app);

  TFrmMainWindow FrmMain(TFrmMainWindowServices{*parts.osClock, *downloader, workerBoxes,
                                                std::filesystem::current_path(), parts.serviceUrl, ProductPageUrl});
  QObject::connect(&FrmMain, &TFrmMainWindow::Closed, &app, &QCoreApplication::quit);
  if (parts.prepareWindow) parts.prepareWindow(FrmMain);

  FrmMain.ShowFirstTime();
  return app.exec();
}
