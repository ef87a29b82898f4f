// The yardstick for start-up and memory: the least Qt program that shows one
// empty window. With --quit-when-shown it prints the moment its window was
// exposed and ends, as the window program's test build does.
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>

class Window : public QWidget {
 public:
  explicit Window(bool quitWhenShown) : quitWhenShown_(quitWhenShown) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    if (reported_) return;
    reported_ = true;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::printf("shown %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    std::fflush(stdout);
    if (quitWhenShown_) QTimer::singleShot(0, qApp, &QApplication::quit);
  }

 private:
  bool quitWhenShown_;
  bool reported_ = false;
};

int main(int argc, char** argv) {
  bool quit = argc > 1 && std::strcmp(argv[1], "--quit-when-shown") == 0;
  QApplication app(argc, argv);
  Window window(quit);
  window.resize(433, 394);
  window.show();
  return app.exec();
}
