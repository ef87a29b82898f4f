// The Qt main window's tests: on the offscreen platform, with Qt's own texts in
// the desktop's language and the application's name that the boxes show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

#include "ui/qt/startup.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName("Timesync");
  InstallQtTranslations(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
