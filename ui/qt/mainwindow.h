// The main window on Qt: builds every control of the window table in its
// constructor, runs TFrmMain's handlers on their events and on the one-second
// tick, and serves as the window's platform (message boxes, opening a page,
// closing, the current time).
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/UFrmMain.h"
#include "ui/focusorder.h"
#include "ui/qt/qtcontrols.h"
#include "ui/tickgrid.h"

#include <QMessageBox>

class TFrmMainWindow : public QWidget, public TFormHost {
  Q_OBJECT
 public:
  explicit TFrmMainWindow(TFrmMainServices services, QWidget* parent = nullptr);
  ~TFrmMainWindow() override;

  // The first showing: FormShow, then centre on the primary screen, then show.
  // The outer frame is centred: once the window manager has framed the window,
  // it is centred again by its frame.
  void ShowFirstTime();
  // Where the outer window's top-left goes on a screen (frame included, never
  // below the screen's own top-left).
  static QPoint CentredPosition(const QRect& screen, const QSize& outer);

  // TFormHost
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override;
  void ShowErrorBox(const std::string& message) override;
  void OpenPage(const std::string& url) override;
  void CloseWindow() override;
  TDateTime Now() override;
  // The job runs on a thread of its own while this window waits in a loop of
  // its own: ticks and repaints go on, the window's input is swallowed (as under
  // a modal box), and its commands do not run, but for 退出 and the window's
  // close, which end the program (RunMessageLoop). Its controls look disabled
  // meanwhile, and the busy cursor is over it.
  void WaitModally(const std::function<void()>& job) override;
  bool Waiting() const { return waiting_; }

  // Called after every handled tick (test builds record the shown service time).
  std::function<void()> afterTick;
  // The main thread's open box, if any (tests).
  QMessageBox* OpenMainBox() const { return mainBox_; }

  // The controls, in the order they are declared and created.
  TQtLabel* StaticText1;
  TQtLabel* StaticText2;
  TQtDatePicker* DtpDate;
  TQtTimePicker* DtpTime;
  TQtImage* ImgLogo;
  TQtLabel* TxtServerTime;
  TQtLabel* TxtLocalTime;
  TQtRadio* RBtnAuto;
  TQtRadio* RBtnHand;
  TQtButton* BtnOk;
  TQtLabel* StaticText5;
  TQtButton* BtnExit;
  QTimer* Timer;
  TQtLabel* StaticText6;
  TQtLabel* StaticText3;
  TQtLabel* StaticText4;
  TQtLabel* StaticText7;

  // The controls in tab order (labels included; the banner is not in it).
  const std::vector<QWidget*>& TabOrder() const { return tabOrder_; }
  // The control of the window table's name; nullptr for a name not in it.
  QWidget* Control(std::string_view name) const;

 signals:
  void Closed();  // the window was closed: the message loop ends

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void BuildControls();
  void ArmTick();
  void OnTick();
  void UpdateRadioTabStops();
  bool MoveFocusByArrow(QWidget* from, bool forward);
  bool MoveFocusByTab(QWidget* from, bool forward);
  // The focus moved from a control of the tab order by key (NextFocus); false
  // when from is not in it.
  bool MoveFocus(QWidget* from, FocusKey key);
  template <class T>
  T* ControlAs(std::string_view name) const { return static_cast<T*>(Control(name)); }
  void CentreOnPrimaryScreen();
  template <class Handler>
  void Run(Handler handler) { RunHandler(*this, handler); }
  // A user's command: not while the window waits (WaitModally).
  template <class Handler>
  void RunCommand(Handler handler) {
    if (!waiting_) Run(handler);
  }

  TickGrid tickGrid_;
  std::unique_ptr<TFrmMain> form_;
  std::vector<QWidget*> controls_;  // as WindowTable lists them
  std::vector<QWidget*> tabOrder_;
  QPointer<QMessageBox> mainBox_;
  bool shown_ = false;
  bool centreByFrame_ = false;  // until the window manager's frame is known
  bool waiting_ = false;
};

// Reads the date-time settings from the system locale into the process-wide
// settings.
void ReadDateTimeSettingsFromSystemLocale();
