// The fetch worker's message boxes: asked for on the worker thread, shown by the
// GUI thread as non-modal boxes that disable no window, kept above the main
// window (their transient parent) when it is clicked; the worker waits until
// the user has closed its box.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "timeservice/messagebox.h"

class TQtWorkerBoxes : public MessageBoxService {
 public:
  // guiObject: an object living on the GUI thread (the application).
  explicit TQtWorkerBoxes(QObject* guiObject) : gui_(guiObject) {}
  // The window the boxes stay above (set on the GUI thread, before its loop runs).
  void SetOwnerWindow(QWidget* owner) { owner_ = owner; }
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override;

 private:
  QObject* gui_;
  QPointer<QWidget> owner_;  // read on the GUI thread only
};
