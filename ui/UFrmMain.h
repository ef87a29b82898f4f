// The main window's behaviour: every handler of TFrmMain, written against a small
// control interface of our own that each toolkit implements (ui/qt, ui/win32,
// and an in-memory one in the tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock/datetime.h"
#include "clock/localclock.h"
#include "roughtime/roughtime.h"
#include "timeservice/downloader.h"
#include "timeservice/messagebox.h"
#include "timeservice/roughtimecheck.h"
#include "ui/windowtable.h"

// A label whose text the program changes. Text is UTF-8.
class TLabelControl {
 public:
  virtual ~TLabelControl() = default;
  virtual std::string Text() const = 0;
  virtual void SetText(const std::string& text) = 0;
};

class TRadioControl {
 public:
  virtual ~TRadioControl() = default;
  virtual bool Checked() const = 0;
};

// A date-time picker: holds one full date and time.
class TPickerControl {
 public:
  virtual ~TPickerControl() = default;
  virtual TDateTime Value() const = 0;
  virtual void SetValue(TDateTime value) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
};

// What the window needs of its platform besides its controls.
class TFormHost : public MessageBoxService, public ErrorBoxService {
 public:
  // ShowMessageBox (from MessageBoxService): modal to the main window, on the
  // main thread; the window is disabled until it is closed, the tick keeps running.
  virtual void OpenPage(const std::string& url) = 0;
  virtual void CloseWindow() = 0;
  virtual TDateTime Now() = 0;  // the current local time
  // The clock that does not jump, read at a tick.
  virtual std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }
  // Runs job, which may wait for the user (a password dialog of the system) or
  // for the system itself, and returns when it is done. Meanwhile the window
  // takes no input but goes on ticking and repainting. Here the job simply runs
  // on the spot, for platforms whose clock answers at once.
  virtual void WaitModally(const std::function<void()>& job) { job(); }
};

// The controls TFrmMain's handlers touch, by their names.
struct TFrmMainControls {
  TLabelControl& TxtServerTime;
  TLabelControl& TxtLocalTime;
  TRadioControl& RBtnAuto;
  TRadioControl& RBtnHand;
  TPickerControl& DtpDate;
  TPickerControl& DtpTime;
};

// What the program's composition root (its `main`) makes and hands the window:
// the same struct on every toolkit; a test build differs only in what it puts here.
struct TFrmMainServices {
  OsClock& osClock;
  Downloader& downloader;         // for the fetch worker
  MessageBoxService& workerBoxes;  // boxes of the worker: disable no window
  std::filesystem::path tempFolder;
  std::string serviceUrl;   // TimeServiceUrl
  std::string productUrl;   // ProductPageUrl
  // The Roughtime servers the worker checks the service time against
  // (RoughtimeServers); none: no check, the service time is used as it is.
  RoughtimeTransport* roughtime = nullptr;
  std::vector<roughtime::ServerEntry> roughtimeServers{};
  bool roughtimeListMalformed = false;  // a built-in list that did not parse: never trusted
};

inline constexpr const char* FormCaption = "岚舟时间较准器 v1.0";

class TFrmMain {
 public:
  // host: the toolkit window that owns the controls.
  TFrmMain(TFrmMainControls controls, TFormHost& host, TFrmMainServices services);

  void FormCreate();
  void FormShow();
  void TimerTimer();
  void RBtnHandClick();
  void BtnOkClick();
  void BtnExitClick();
  void ImgLogoClick();

 private:
  TFrmMainControls c_;
  TFormHost& host_;
  TFrmMainServices s_;
  // The whole hours between the service time and this clock that the last
  // confirm warned of; the next confirm with the same difference sets the clock.
  std::optional<std::int64_t> hoursWarned_;
  // The moment the last tick's ServerTime stands for, and how far the first
  // tick after the store came after it (TimerTimer, main thread only).
  std::optional<std::chrono::steady_clock::time_point> lastTickAt_;
  std::chrono::steady_clock::duration tickPhase_{};
};

// Runs a handler as the platform's message loop does: an error that escapes it
// is shown in the error box and the program goes on.
template <class Handler>
void RunHandler(ErrorBoxService& errors, Handler handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    errors.ShowErrorBox(e.what());
  }
}
