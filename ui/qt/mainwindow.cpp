#include "ui/qt/mainwindow.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFont>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QTimer>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>
#include <QUrl>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "buildsettings.h"
#include "ui/qt/noticebox.h"
#include "ui/qt/localesettings.h"

namespace {

constexpr int ClientWidth = 433;
constexpr int ClientHeight = 394;

QFont WindowFont() {
  // The window is designed for "MS Sans Serif"; Linux desktops lack it, and the
  // Chinese texts need a font that has them.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(11);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

// While it lives, the user's input to one window and its children goes nowhere,
// as to a window under a modal box, but for one control left open (the exit
// button) and the window's own close (its × and the window manager's close).
// Other windows (a box of the fetch worker) stay usable; ticks and repaints
// are no input.
class InputBlocker : public QObject {
 public:
  InputBlocker(QWidget* window, QWidget* open) : window_(window), open_(open) { qApp->installEventFilter(this); }
  ~InputBlocker() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        return watched != open_ && InWindow(watched);
      default:
        return false;
    }
  }

 private:
  bool InWindow(QObject* watched) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && (widget == window_ || window_->isAncestorOf(widget));
  }

  QWidget* window_;
  QWidget* open_;
};

// While it lives, a window shows that it waits: its controls but one disabled,
// and the busy cursor over all of it. Each control gets back its own state and
// cursor afterwards.
class BusyLook {
 public:
  BusyLook(QWidget* window, const std::vector<QWidget*>& controls, QWidget* open) : focus_(window->focusWidget()) {
    for (QWidget* control : controls) {
      if (control == open || !control->isEnabled()) continue;
      control->setEnabled(false);
      disabled_.push_back(control);
    }
    // Every widget of the window that has a cursor of its own (the pointing
    // hand of the links, the text cursor of the pickers' fields); the others
    // show the window's.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
      if (widget->window() == window && widget->testAttribute(Qt::WA_SetCursor)) {
        cursors_.push_back({widget, widget->cursor()});
        widget->setCursor(Qt::BusyCursor);
      }
    }
    window->setCursor(Qt::BusyCursor);
    window_ = window;
  }
  ~BusyLook() {
    window_->unsetCursor();
    for (auto& [widget, cursor] : cursors_) {
      if (widget) widget->setCursor(cursor);
    }
    for (QWidget* control : disabled_) control->setEnabled(true);
    // A disabled control gives its focus away (to 退出): it comes back, so that
    // Enter on 确定 confirms again once the box after the change is closed.
    if (focus_ && focus_->isEnabled()) focus_->setFocus(Qt::OtherFocusReason);
  }
  BusyLook(const BusyLook&) = delete;
  BusyLook& operator=(const BusyLook&) = delete;

 private:
  QPointer<QWidget> focus_;
  QWidget* window_ = nullptr;
  std::vector<QWidget*> disabled_;
  std::vector<std::pair<QPointer<QWidget>, QCursor>> cursors_;
};

}  // namespace

void ReadDateTimeSettingsFromSystemLocale() {
  ReplaceDateTimeSettings(SettingsFromLocale(ReadLocaleAnswers(QLocale::system())));
}

TFrmMainWindow::TFrmMainWindow(TFrmMainServices services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      tickGrid_(TickGrid::Clock::now()) {
  setWindowTitle(QString::fromUtf8(FormCaption));
  setWindowIcon(QIcon(QStringLiteral(":/assets/icon-96.png")));
  // The taskbar's and the iconified window's text: the application's title.
  setWindowIconText(QCoreApplication::applicationName());
  setFixedSize(ClientWidth, ClientHeight);
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);
  setFont(WindowFont());

  BuildControls();
  ArmTick();  // the tick grid counts from the moment the controls are built

  form_ = std::make_unique<TFrmMain>(
      TFrmMainControls{*TxtServerTime, *TxtLocalTime, *RBtnAuto, *RBtnHand, *DtpDate, *DtpTime},
      *this, std::move(services));
  Run([this] { form_->FormCreate(); });
}

TFrmMainWindow::~TFrmMainWindow() = default;

void TFrmMainWindow::BuildControls() {
  const auto label = [this](const char* text, int left, int top) {
    auto* l = new TQtLabel(QString::fromUtf8(text), this);
    l->move(left, top);
    return l;
  };

  StaticText1 = label("北京时间", 74, 117);
  StaticText2 = label("本机时间", 74, 149);
  for (TQtLabel* bold : {StaticText1, StaticText2}) {
    QFont f = bold->font();
    f.setBold(true);
    bold->setFont(f);
  }

  DtpDate = new TQtDatePicker(this);
  DtpDate->setGeometry(71, 243, 96, 21);
  DtpDate->setEnabled(false);
  DtpTime = new TQtTimePicker(this);
  DtpTime->setGeometry(179, 243, 80, 21);
  DtpTime->setEnabled(false);

  ImgLogo = new TQtImage(QPixmap(QStringLiteral(":/assets/banner.jpg")), this);
  ImgLogo->setGeometry(0, 0, ClientWidth, 90);
  ImgLogo->setCursor(Qt::PointingHandCursor);

  TxtServerTime = label(NotFetchedText, 132, 117);
  TxtLocalTime = label("", 132, 149);

  RBtnAuto = new TQtRadio(QString::fromUtf8("自动较准"), this);
  RBtnAuto->setGeometry(25, 182, 113, 17);
  RBtnAuto->setChecked(true);
  RBtnHand = new TQtRadio(QString::fromUtf8("手动设置"), this);
  RBtnHand->setGeometry(25, 214, 113, 17);

  BtnOk = new TQtButton(QString::fromUtf8("确定"), this);
  BtnOk->setGeometry(333, 273, 75, 25);

  StaticText5 = label("", 25, 360);

  BtnExit = new TQtButton(QString::fromUtf8("退出"), this);
  BtnExit->setGeometry(333, 310, 75, 25);

  Timer = new QTimer(this);
  Timer->setTimerType(Qt::PreciseTimer);
  Timer->setSingleShot(true);

  StaticText6 = label((std::string("联系方式：") + ContactReference).c_str(), 25, 368);
  StaticText3 = label("此程序源代码出售  提供软件定制开发服务", 192, 368);
  StaticText4 = label("北京时间 - 国家授时中心标准时间", 25, 316);
  {
    QPalette blue = StaticText4->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    StaticText4->setPalette(blue);
  }
  StaticText4->setCursor(Qt::PointingHandCursor);
  StaticText7 = label("由于网络延时等原因，可能会有1秒左右的误差。", 25, 343);

  tabOrder_ = {RBtnAuto,      RBtnHand,     DtpDate,     DtpTime,     BtnOk,       BtnExit,     StaticText1, StaticText2,
               TxtServerTime, TxtLocalTime, StaticText5, StaticText6, StaticText3, StaticText4, StaticText7};
  for (std::size_t i = 0; i + 1 < tabOrder_.size(); ++i) setTabOrder(tabOrder_[i], tabOrder_[i + 1]);
  for (QWidget* w : tabOrder_) w->installEventFilter(this);
  UpdateRadioTabStops();

  // Every change of the mode, however it came (a click, the arrows, Space, an
  // assistive tool's toggle), runs the handler once: a change toggles both
  // buttons, so one button's signal is enough.
  connect(RBtnHand, &QRadioButton::toggled, this, [this] { RunCommand([this] { form_->RBtnHandClick(); }); });
  connect(RBtnAuto, &QRadioButton::toggled, this, &TFrmMainWindow::UpdateRadioTabStops);
  connect(BtnOk, &QPushButton::clicked, this, [this] { RunCommand([this] { form_->BtnOkClick(); }); });
  // 退出 works while the window waits too (WaitModally).
  connect(BtnExit, &QPushButton::clicked, this, [this] { Run([this] { form_->BtnExitClick(); }); });
  connect(ImgLogo, &TQtImage::clicked, this, [this] { RunCommand([this] { form_->ImgLogoClick(); }); });
  connect(StaticText4, &TQtLabel::clicked, this, [this] { RunCommand([this] { form_->ImgLogoClick(); }); });
  connect(Timer, &QTimer::timeout, this, &TFrmMainWindow::OnTick);
}

// Only the checked mode button is a tab stop; a click still focuses the other.
void TFrmMainWindow::UpdateRadioTabStops() {
  for (TQtRadio* radio : {RBtnAuto, RBtnHand}) radio->setFocusPolicy(radio->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
}

void TFrmMainWindow::ArmTick() {
  Timer->start(static_cast<int>(tickGrid_.NextDelay(TickGrid::Clock::now()).count()));
}

void TFrmMainWindow::OnTick() {
  Run([this] { form_->TimerTimer(); });
  if (afterTick) afterTick();
  ArmTick();
}

void TFrmMainWindow::ShowFirstTime() {
  if (!shown_) {
    shown_ = true;
    Run([this] { form_->FormShow(); });
    // Before the first show the frame is not known yet; the frame geometry
    // then equals the client area.
    CentreOnPrimaryScreen();
    centreByFrame_ = true;
  }
  show();
}

void TFrmMainWindow::CentreOnPrimaryScreen() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(CentredPosition(screen->geometry(), frameGeometry().size()));
  }
}

// The window manager frames the window once it is mapped and moves it by the
// frame; the first move that shows a frame centres it by that frame, once.
void TFrmMainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (centreByFrame_ && frameGeometry().size() != size()) {
    centreByFrame_ = false;
    CentreOnPrimaryScreen();
  }
}

QPoint TFrmMainWindow::CentredPosition(const QRect& screen, const QSize& outer) {
  const int left = std::max(0, (screen.width() - outer.width()) / 2);
  const int top = std::max(0, (screen.height() - outer.height()) / 2);
  return screen.topLeft() + QPoint(left, top);
}

// The arrow keys move the focus to the next or previous enabled control in tab
// order, labels included; the pickers keep their arrows for their own fields.
// Between the two mode buttons Qt's own group moves the focus and selects the
// button it goes to; what it leaves (no button that way) comes to keyPressEvent.
// While the window waits, the exit button keeps the focus.
bool TFrmMainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    const bool picker = watched == DtpDate || watched == DtpTime;
    const bool modeButton = watched == RBtnAuto || watched == RBtnHand;
    const Qt::KeyboardModifiers modifiers = key->modifiers();
    if (waiting_) {
      switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Right:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Up: return true;
        default: return QWidget::eventFilter(watched, event);
      }
    }
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (widget && tab && (modifiers & ~Qt::ShiftModifier) == Qt::NoModifier) {
      return MoveFocusByTab(widget, key->key() == Qt::Key_Tab && modifiers == Qt::NoModifier);
    }
    if (widget && !picker && !modeButton && modifiers == Qt::NoModifier) {
      switch (key->key()) {
        case Qt::Key_Right:
        case Qt::Key_Down: return MoveFocusByArrow(widget, true);
        case Qt::Key_Left:
        case Qt::Key_Up: return MoveFocusByArrow(widget, false);
        default: break;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// An arrow a mode button did not take: no other mode button lies that way.
void TFrmMainWindow::keyPressEvent(QKeyEvent* event) {
  QWidget* from = QApplication::focusWidget();
  const bool modeButton = from == RBtnAuto || from == RBtnHand;
  if (modeButton && !waiting_ && event->modifiers() == Qt::NoModifier) {
    switch (event->key()) {
      case Qt::Key_Right:
      case Qt::Key_Down: MoveFocusByArrow(from, true); return;
      case Qt::Key_Left:
      case Qt::Key_Up: MoveFocusByArrow(from, false); return;
      default: break;
    }
  }
  QWidget::keyPressEvent(event);
}

// A mode button that the arrows reach is selected, as on Windows (where the
// focus going to an automatic radio button clicks it).
bool TFrmMainWindow::MoveFocusByArrow(QWidget* from, bool forward) {
  const auto at = std::find(tabOrder_.begin(), tabOrder_.end(), from);
  if (at == tabOrder_.end()) return false;
  const auto n = static_cast<std::ptrdiff_t>(tabOrder_.size());
  std::ptrdiff_t i = at - tabOrder_.begin();
  for (std::ptrdiff_t step = 1; step < n; ++step) {
    QWidget* next = tabOrder_[static_cast<std::size_t>(((i + (forward ? step : -step)) % n + n) % n)];
    if (next->isEnabled() && next->isVisible()) {
      next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      if (auto* mode = qobject_cast<TQtRadio*>(next); mode && !mode->isChecked()) mode->click();
      return true;
    }
  }
  return true;
}

// Tab and Shift+Tab go to the next or previous tab stop in tab order: the
// checked mode button (the group's only one), the enabled pickers, the push
// buttons; from wherever the focus is, the unchecked mode button included.
bool TFrmMainWindow::MoveFocusByTab(QWidget* from, bool forward) {
  const auto at = std::find(tabOrder_.begin(), tabOrder_.end(), from);
  if (at == tabOrder_.end()) return false;
  const auto n = static_cast<std::ptrdiff_t>(tabOrder_.size());
  const std::ptrdiff_t i = at - tabOrder_.begin();
  for (std::ptrdiff_t step = 1; step < n; ++step) {
    QWidget* next = tabOrder_[static_cast<std::size_t>(((i + (forward ? step : -step)) % n + n) % n)];
    if (IsTabStop(next)) {
      next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return true;
}

bool TFrmMainWindow::IsTabStop(const QWidget* control) const {
  if (!control->isEnabled() || !control->isVisible()) return false;
  if (control == RBtnAuto || control == RBtnHand) return static_cast<const TQtRadio*>(control)->isChecked();
  return control == DtpDate || control == DtpTime || control == BtnOk || control == BtnExit;
}

void TFrmMainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A click on this window while a box blocks it: the window manager may hand
  // the keyboard to this window, which takes no keys until the box is closed,
  // and leave the box without it. The box takes it back, as a box does on
  // Windows when its owner is clicked.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    QWidget* box = QApplication::activeModalWidget();
    if (box && box != this && box->isVisible()) box->activateWindow();
  }
  if (event->type() == QEvent::LocaleChange) {
    ReadDateTimeSettingsFromSystemLocale();
    DtpTime->UseLocaleFormat();
  }
}

void TFrmMainWindow::ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) {
  // Modal to this window only: the window takes no input until the box is
  // closed, the tick goes on in the box's loop, and a box of the worker stays usable.
  const std::unique_ptr<QMessageBox> box(NewMessageBox(text, title, flags, this));
  box->setWindowModality(Qt::WindowModal);
  mainBox_ = box.get();
  box->exec();
  mainBox_ = nullptr;
}

void TFrmMainWindow::ShowErrorBox(const std::string& message) {
  ShowMessageBox(ErrorBoxText(message), QCoreApplication::applicationName().toStdString(), MB_Error);
}

void TFrmMainWindow::OpenPage(const std::string& url) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void TFrmMainWindow::CloseWindow() { close(); }

void TFrmMainWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  emit Closed();
}

TDateTime TFrmMainWindow::Now() { return CurrentLocalTime(); }

void TFrmMainWindow::WaitModally(const std::function<void()>& job) {
  const InputBlocker blocker(this, BtnExit);
  const BusyLook busy(this, {RBtnAuto, RBtnHand, DtpDate, DtpTime, BtnOk, ImgLogo, StaticText4}, BtnExit);
  waiting_ = true;
  QEventLoop loop;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  waiting_ = false;
  if (failure) std::rethrow_exception(failure);
}
