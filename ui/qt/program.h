// The program's start-up, shared by the program and its test build: the
// application object, the date-time settings, the window, the message loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "clock/localclock.h"

class QCoreApplication;
class TFrmMainWindow;

// Qt's own texts (the boxes' button, the calendar, the context menus) in the
// system locale's language, from the translations Qt ships, where there are any.
void InstallQtTranslations(QCoreApplication& app);

struct ProgramParts {
  std::unique_ptr<OsClock> osClock;
  std::string serviceUrl;
  std::function<void(TFrmMainWindow&)> prepareWindow;  // test builds only
};

// makeParts runs once the application object exists.
int RunProgram(int argc, char** argv, const std::function<ProgramParts()>& makeParts);
