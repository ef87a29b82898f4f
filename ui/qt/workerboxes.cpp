#include "ui/qt/workerboxes.h"

#include <QMetaObject>
#include <QThread>
#include <future>
#include <memory>

#include "ui/qt/messagebox.h"

void TQtWorkerBoxes::ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) {
  if (QThread::currentThread() == gui_->thread()) {
    // Not the worker after all: show it and wait in a loop of our own.
    const std::unique_ptr<QMessageBox> box(NewMessageBox(text, title, flags, nullptr));
    box->exec();
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> waited = closed->get_future();
  const auto open = [closed, text, title, flags] {
    QMessageBox* box = NewMessageBox(text, title, flags, nullptr);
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
