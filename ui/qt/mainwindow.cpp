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
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "ui/backgroundjob.h"
#include "ui/focusorder.h"
#include "ui/qt/noticebox.h"
#include "ui/qt/localesettings.h"
#include "ui/windowtable.h"

namespace {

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
  setFixedSize(WindowClientWidth, WindowClientHeight);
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
  // Every control of the window table, in the order of the table.
  for (const WindowControl& c : WindowTable) {
    const QString text = QString::fromUtf8(ControlText(c));
    const QRect rect(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
    QWidget* made = nullptr;
    switch (c.kind) {
      case ControlKind::Label:
        made = new TQtLabel(text, this);
        made->move(rect.topLeft());  // sized to its text
        break;
      case ControlKind::DatePicker:
        made = new TQtDatePicker(this);
        break;
      case ControlKind::TimePicker:
        made = new TQtTimePicker(this);
        break;
      case ControlKind::Image:
        made = new TQtImage(QPixmap(QStringLiteral(":/assets/banner.jpg")), this);
        break;
      case ControlKind::Radio: {
        auto* radio = new TQtRadio(text, this);
        if (c.checked) radio->setChecked(true);
        made = radio;
        break;
      }
      case ControlKind::Button:
        made = new TQtButton(text, this);
        break;
    }
    if (c.kind != ControlKind::Label) made->setGeometry(rect);
    if (!c.enabled) made->setEnabled(false);
    if (c.weight == FontWeight::Bold) {
      QFont f = made->font();
      f.setBold(true);
      made->setFont(f);
    }
    controls_.push_back(made);
  }
  StaticText1 = ControlAs<TQtLabel>("StaticText1");
  StaticText2 = ControlAs<TQtLabel>("StaticText2");
  DtpDate = ControlAs<TQtDatePicker>("DtpDate");
  DtpTime = ControlAs<TQtTimePicker>("DtpTime");
  ImgLogo = ControlAs<TQtImage>("ImgLogo");
  TxtServerTime = ControlAs<TQtLabel>("TxtServerTime");
  TxtLocalTime = ControlAs<TQtLabel>("TxtLocalTime");
  RBtnAuto = ControlAs<TQtRadio>("RBtnAuto");
  RBtnHand = ControlAs<TQtRadio>("RBtnHand");
  BtnOk = ControlAs<TQtButton>("BtnOk");
  StaticText5 = ControlAs<TQtLabel>("StaticText5");
  BtnExit = ControlAs<TQtButton>("BtnExit");
  StaticText6 = ControlAs<TQtLabel>("StaticText6");
  StaticText3 = ControlAs<TQtLabel>("StaticText3");
  StaticText4 = ControlAs<TQtLabel>("StaticText4");
  StaticText7 = ControlAs<TQtLabel>("StaticText7");

  // The two that open the product page: the banner and the blue link label.
  ImgLogo->setCursor(Qt::PointingHandCursor);
  {
    QPalette blue = StaticText4->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    StaticText4->setPalette(blue);
  }
  StaticText4->setCursor(Qt::PointingHandCursor);

  Timer = new QTimer(this);
  Timer->setTimerType(Qt::PreciseTimer);
  Timer->setSingleShot(true);

  for (const WindowControl* c : ControlsInTabOrder) tabOrder_.push_back(Control(c->name));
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

QWidget* TFrmMainWindow::Control(std::string_view name) const {
  for (std::size_t i = 0; i < WindowTable.size(); ++i) {
    if (WindowTable[i].name == name) return controls_[i];
  }
  return nullptr;
}

// A mode button that the arrows reach is selected, as on Windows (where the
// focus going to an automatic radio button clicks it).
bool TFrmMainWindow::MoveFocusByArrow(QWidget* from, bool forward) {
  return MoveFocus(from, forward ? FocusKey::ArrowForward : FocusKey::ArrowBack);
}

// Tab and Shift+Tab go to the next or previous tab stop in tab order: the
// checked mode button (the group's only one), the enabled pickers, the push
// buttons; from wherever the focus is, the unchecked mode button included.
bool TFrmMainWindow::MoveFocusByTab(QWidget* from, bool forward) {
  return MoveFocus(from, forward ? FocusKey::Tab : FocusKey::ShiftTab);
}

bool TFrmMainWindow::MoveFocus(QWidget* from, FocusKey key) {
  const auto at = std::find(tabOrder_.begin(), tabOrder_.end(), from);
  if (at == tabOrder_.end()) return false;
  std::vector<FocusCandidate> order;
  for (std::size_t i = 0; i < tabOrder_.size(); ++i) {
    const QWidget* control = tabOrder_[i];
    const auto* mode = qobject_cast<const TQtRadio*>(control);
    order.push_back({control->isEnabled(), control->isVisible(), mode != nullptr, mode && mode->isChecked(),
                     ControlsInTabOrder[i]->tabStop});
  }
  const std::optional<FocusStep> step = NextFocus(order, static_cast<std::size_t>(at - tabOrder_.begin()), key);
  if (step) {
    QWidget* next = tabOrder_[step->to];
    const bool forward = key == FocusKey::ArrowForward || key == FocusKey::Tab;
    next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    if (step->select) static_cast<TQtRadio*>(next)->click();
  }
  return true;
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
  BackgroundJob worker(job, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
  loop.exec();
  const std::exception_ptr failure = worker.Join();
  waiting_ = false;
  if (failure) std::rethrow_exception(failure);
}
