// The fetch worker's message boxes: asked for on the worker thread, shown by the
// GUI thread as parentless, non-modal boxes that disable no window; the worker
// waits until the user has closed its box.
#pragma once

#include <QObject>

#include "timeservice/messagebox.h"

class TQtWorkerBoxes : public MessageBoxService {
 public:
  // guiObject: an object living on the GUI thread (the application).
  explicit TQtWorkerBoxes(QObject* guiObject) : gui_(guiObject) {}
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override;

 private:
  QObject* gui_;
};
