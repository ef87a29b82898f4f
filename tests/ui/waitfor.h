// Runs the Qt event loop until done() holds or the time is up.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

template <class Done>
bool WaitFor(Done done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
