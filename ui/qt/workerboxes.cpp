#include "ui/qt/workerboxes.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <future>
#include <memory>

#include "ui/qt/boxicon.h"

namespace {

// The notice is the service's text: shown as it is, never as markup.
void ShowAsPlainText(QMessageBox& box) { box.setTextFormat(Qt::PlainText); }

}  // namespace

void TQtWorkerBoxes::ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) {
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> waited = closed->get_future();
  const auto open = [closed, text, title, flags] {
    auto* box = new QMessageBox(IconOf(flags), QString::fromStdString(title), QString::fromStdString(text),
                                QMessageBox::Ok);
    ShowAsPlainText(*box);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QDialog::finished, box, [closed, box] {
      closed->set_value();
      box->deleteLater();
    });
    box->show();
  };
  if (QThread::currentThread() == gui_->thread()) {
    // Not the worker after all: show it and wait in a loop of our own.
    QMessageBox box(IconOf(flags), QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
    ShowAsPlainText(box);
    box.exec();
    return;
  }
  QMetaObject::invokeMethod(gui_, open, Qt::QueuedConnection);
  waited.wait();  // if the program ends first, the process takes the worker with it
}
