#include "ui/qt/workerboxes.h"

#include <QMetaObject>
#include <QThread>
#include <future>
#include <memory>

#include "ui/qt/noticebox.h"

void TQtWorkerBoxes::ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) {
  if (QThread::currentThread() == gui_->thread()) {
    // Not the worker after all: show it and wait in a loop of our own.
    const std::unique_ptr<QMessageBox> box(NewMessageBox(text, title, flags, owner_));
    box->exec();
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> waited = closed->get_future();
  const auto open = [this, closed, text, title, flags] {
    // A child of the main window is a dialog the window manager keeps above it;
    // non-modal, it blocks neither that window nor any other.
    QMessageBox* box = NewMessageBox(text, title, flags, owner_);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QDialog::finished, box, [closed, box] {
      closed->set_value();
      box->deleteLater();
    });
    box->show();
  };
  QMetaObject::invokeMethod(gui_, open, Qt::QueuedConnection);
  waited.wait();  // if the program ends first, the process takes the worker with it
}
