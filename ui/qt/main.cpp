// timesync: the program. Its composition root: the real OS clock, the libcurl
// downloader, the worker's boxes, the built-in addresses and the built-in
// Roughtime servers with the POSIX transport.
#include <QApplication>
#include <filesystem>
#include <memory>

#include "buildsettings.h"
#include "clock/localclock.h"
#include "roughtime/roughtime.h"
#include "timeservice/downloader.h"
#include "timeservice/roughtimecheck.h"
#include "timeservice/workfolder.h"
#include "ui/qt/mainwindow.h"
#include "ui/qt/startup.h"
#include "ui/qt/workerboxes.h"

int main(int /*argc*/, char** argv) {
  // The program takes no command line: Qt sees the program's name only, so none
  // of its own options (-platform, -style, ...) apply either.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  SetUpApplication(app);

  const std::unique_ptr<OsClock> osClock = MakeSystemOsClock();
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  TQtWorkerBoxes workerBoxes(&app);
  const std::unique_ptr<RoughtimeTransport> roughtimeTransport = MakeSystemRoughtimeTransport();
  const auto servers = roughtime::ParseServerList(RoughtimeServers);
  // The worker's folder is the program's own, never the folder it was started
  // in; without one (refused, cannot be made) the download fails.
  TFrmMainWindow FrmMain(TFrmMainServices{*osClock, *downloader, workerBoxes,
                                          PrivateWorkFolder().value_or(std::filesystem::path()),
                                          TimeServiceUrl, ProductPageUrl, roughtimeTransport.get(),
                                          servers.value_or(std::vector<roughtime::ServerEntry>{}),
                                          !servers.has_value()});
  workerBoxes.SetOwnerWindow(&FrmMain);
  RunMessageLoop(app, FrmMain);
}
