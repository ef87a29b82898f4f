/*
 * Builds and runs the program's main window from the shared window table and routes its Win32
 * messages to the TFrmMain form's handlers through RunHandler. Create registers the class and
 * makes the window; WM_CREATE then makes each control at its 96-dpi design place scaled to the
 * screen, the fonts, the banner, the timer and the form, so Create must precede Show and Run.
 * WndProc finds the object through GWLP_USERDATA, set at WM_NCCREATE. placed_ records every
 * control with its design rectangle so a DPI change can lay everything out again. A one-shot timer
 * re-armed from a TickGrid drives TimerTimer.
 */
#include "ui/win32/mainwindow.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "buildsettings.h"
#include "clock/localclock.h"
#include "ui/apptitle.h"
#include "ui/endprocess.h"
#include "ui/focusorder.h"
#include "ui/win32/banner.h"
#include "ui/win32/browser.h"
#include "ui/win32/controlids.h"
#include "ui/win32/localesettings.h"
#include "ui/win32/modalwait.h"
#include "ui/win32/taskbar.h"
#include "ui/win32/widetext.h"
#include "ui/windowtable.h"
#include "winsupport/programpath.h"

namespace {

// The same name is registered by Create and used there to make the window.
constexpr const wchar_t* WindowClassName = L"TFrmMain";
// The only timer; WM_TIMER with any other identifier is ignored.
constexpr UINT_PTR TimerId = 1;
constexpr int ClientWidth = WindowClientWidth;
constexpr int ClientHeight = WindowClientHeight;
// No sizing border and no maximize box, so the window keeps the size of its layout.
constexpr DWORD WindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// SS_NOTIFY lets a clickable label report STN_CLICKED; SS_NOPREFIX shows an ampersand as written;
// there is no wrapping because SizeToText widens the label instead.
constexpr DWORD LabelStyle = WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_NOTIFY;

// The height is 11 design pixels scaled: at 144 dpi FontHeightAtDpi gives -(11 * 144 + 48) / 96 =
// -17. The caller owns the font and deletes it.
HFONT MakeFont(int dpi, int weight) {
  return ::CreateFontW(FontHeightAtDpi(11, dpi), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       L"MS Sans Serif");
}

bool IsArrowKey(WPARAM key) { return key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN; }

// A control's identifier: the banner's first, then the others' in tab order.
constexpr int IdOf(const WindowControl& c) { return IdImgLogo + (c.tabIndex < 0 ? 0 : 1 + c.tabIndex); }
static_assert(IdOf(ControlNamed("ImgLogo")) == IdImgLogo && IdOf(ControlNamed("RBtnAuto")) == IdRBtnAuto &&
              IdOf(ControlNamed("RBtnHand")) == IdRBtnHand && IdOf(ControlNamed("DtpDate")) == IdDtpDate &&
              IdOf(ControlNamed("DtpTime")) == IdDtpTime && IdOf(ControlNamed("BtnOk")) == IdBtnOk &&
              IdOf(ControlNamed("BtnExit")) == IdBtnExit && IdOf(ControlNamed("StaticText1")) == IdStaticText1 &&
              IdOf(ControlNamed("StaticText2")) == IdStaticText2 &&
              IdOf(ControlNamed("TxtServerTime")) == IdTxtServerTime &&
              IdOf(ControlNamed("TxtLocalTime")) == IdTxtLocalTime &&
              IdOf(ControlNamed("StaticText5")) == IdStaticText5 && IdOf(ControlNamed("StaticText6")) == IdStaticText6 &&
              IdOf(ControlNamed("StaticText3")) == IdStaticText3 && IdOf(ControlNamed("StaticText4")) == IdStaticText4 &&
              IdOf(ControlNamed("StaticText7")) == IdStaticText7,
              "the control identifiers follow the window table");

// Image and label both become STATIC: their break leads to the return after the switch.
const wchar_t* ClassOf(ControlKind kind) {
  switch (kind) {
    case ControlKind::Button:
    case ControlKind::Radio: return L"BUTTON";
    case ControlKind::DatePicker:
    case ControlKind::TimePicker: return DATETIMEPICK_CLASSW;
    case ControlKind::Image:
    case ControlKind::Label: break;
  }
  return L"STATIC";
}

// A label replaces the base style with LabelStyle, which already holds WS_CHILD and WS_VISIBLE;
// the image is owner-drawn so OnDrawItem paints the banner. Group start, tab stop and disabled
// state come from the table for every kind.
DWORD StyleOf(const WindowControl& c) {
  DWORD style = WS_CHILD | WS_VISIBLE;
  switch (c.kind) {
    case ControlKind::Label: style = LabelStyle; break;
    case ControlKind::Image: style |= SS_OWNERDRAW | SS_NOTIFY; break;
    case ControlKind::Button: style |= BS_PUSHBUTTON; break;
    case ControlKind::Radio: style |= BS_AUTORADIOBUTTON; break;
    case ControlKind::DatePicker: style |= DTS_SHORTDATEFORMAT; break;
    case ControlKind::TimePicker: style |= DTS_TIMEFORMAT; break;
  }
  if (c.groupStart) style |= WS_GROUP;
  if (c.tabStop) style |= WS_TABSTOP;
  if (!c.enabled) style |= WS_DISABLED;
  return style;
}

}  // namespace

// The title is derived from the program's own path, converted to UTF-8 for ApplicationTitleOf and
// back.
std::wstring ApplicationTitle() {
  return WideFromUtf8(ApplicationTitleOf(Utf8FromWide(winsupport::ProgramPath())));
}

// No window exists until Create; title_ is fixed here for the error boxes.
TFrmMainWindow::TFrmMainWindow(HINSTANCE instance, TFrmMainServices services)
    : instance_(instance), services_(std::move(services)), title_(ApplicationTitle()) {}

// hwnd_ is null once WM_DESTROY has run, so a window already destroyed is not destroyed again.
TFrmMainWindow::~TFrmMainWindow() {
  if (hwnd_) ::DestroyWindow(hwnd_);
  if (font_) ::DeleteObject(font_);
  if (boldFont_) ::DeleteObject(boldFont_);
  if (banner_) ::DeleteObject(banner_);
}

TFrmMainWindow::CreateResult TFrmMainWindow::Create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance_;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A system colour index plus one is how a class background names a system colour instead of a
  // brush handle.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = WindowClassName;
  wc.hIcon = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(IDI_MAINICON), IMAGE_ICON,
                                             ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
  wc.hIconSm = static_cast<HICON>(::LoadImageW(instance_, MAKEINTRESOURCEW(IDI_MAINICON), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), 0));
  // A second registration of the same class name in this instance fails, so Create succeeds once
  // per process.
  if (!::RegisterClassExW(&wc)) return CreateResult::Failed;

  HDC screen = ::GetDC(nullptr);
  // The screen's vertical DPI at start-up, used by Scaled for every design size; Show lays out
  // again when the window's own DPI differs.
  dpi_ = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);

  // AdjustWindowRectEx grows the client rectangle to the frame around it, so the outer size below
  // yields the scaled client size.
  RECT frame{0, 0, Scaled(ClientWidth), Scaled(ClientHeight)};
  ::AdjustWindowRectEx(&frame, WindowStyle, FALSE, 0);
  // this travels in lpCreateParams; WndProc stores it at WM_NCCREATE, before WM_CREATE runs
  // OnCreate.
  const HWND created = ::CreateWindowExW(0, WindowClassName, WideFromUtf8(FormCaption).c_str(), WindowStyle,
                                         CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                         frame.bottom - frame.top, nullptr, nullptr, instance_, this);
  // OnCreate returning false makes WM_CREATE return -1 and CreateWindowExW fail; timerFailed_
  // tells whether the timer was the cause.
  if (!created) return timerFailed_ ? CreateResult::NoTimer : CreateResult::Failed;
  // The frame as drawn may differ from the one computed (per-monitor awareness
  // on some systems): the client area is made the layout's.
  FitClientArea();
  SetTaskbarIdentity(hwnd_, title_);
  return CreateResult::Created;
}

void TFrmMainWindow::Show(int showCommand) {
  // FormShow runs before the window is placed and shown, so what it sets is in place when the
  // window first appears.
  RunHandler(*this, [this] { form_->FormShow(); });
  // The screen's scale may differ from the one the process started with (the
  // user changed it since logging on): laid out again at the window's own.
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  // Looked up at run time: where user32 has no GetDpiForWindow, the DPI from start-up stands.
  const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpiForWindow) {
    const int windowDpi = UsableDpi(static_cast<int>(getDpiForWindow(hwnd_)));
    // Only a different DPI lays out again; the current frame serves as the suggested one and
    // FitClientArea corrects its size.
    if (windowDpi != dpi_) {
      RECT frame;
      ::GetWindowRect(hwnd_, &frame);
      OnDpiChanged(windowDpi, frame);
    }
  }
  RECT r;
  ::GetWindowRect(hwnd_, &r);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  // Centred on the primary screen; max keeps the top-left corner on screen when the window is
  // larger than the screen.
  const int left = std::max(0, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  const int top = std::max(0, (::GetSystemMetrics(SM_CYSCREEN) - height) / 2);
  ::SetWindowPos(hwnd_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(hwnd_, showCommand);
  ::UpdateWindow(hwnd_);
}

void TFrmMainWindow::FitClientArea() {
  RECT frame, client;
  ::GetWindowRect(hwnd_, &frame);
  ::GetClientRect(hwnd_, &client);
  // The border is the frame minus the client size as measured now, and adding the scaled client
  // size gives the frame: frame 416 wide, client 400, scaled width 420 gives 16 + 420 = 436.
  const int width = (frame.right - frame.left) - client.right + Scaled(ClientWidth);
  const int height = (frame.bottom - frame.top) - client.bottom + Scaled(ClientHeight);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFrmMainWindow::OnDpiChanged(int dpi, const RECT& suggested) {
  // The new fonts are made before the old ones are deleted at the end, after every control has
  // been given a new one, so no control is left holding a deleted font.
  dpi = UsableDpi(dpi);
  HFONT oldFont = font_;
  HFONT oldBold = boldFont_;
  dpi_ = dpi;
  font_ = MakeFont(dpi_, FW_NORMAL);
  boldFont_ = MakeFont(dpi_, FW_BOLD);

  ::SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  // The suggested frame scales the old one; its borders round otherwise.
  FitClientArea();

  // Each control is placed from its design rectangle at the new DPI, never from its present size,
  // so rounding does not build up over repeated changes.
  for (const Placed& p : placed_) {
    LayoutRect r = ScaleToDpi(p.design, dpi_);
    // The banner keeps its bitmap's pixel height; only its width follows the DPI.
    if (p.hwnd == imgLogo_ && banner_) {
      BITMAP info{};
      ::GetObjectW(banner_, sizeof(info), &info);
      r = BannerRectAtDpi(ClientWidth, info.bmHeight, dpi_);
    }
    ::SetWindowPos(p.hwnd, nullptr, r.left, r.top, r.width, r.height, SWP_NOZORDER | SWP_NOACTIVATE);
    ::SendMessageW(p.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(p.bold ? boldFont_ : font_), TRUE);
    // A label's design size gives way to its text's size in the new font.
    if (p.sizedToText) Win32Label(p.hwnd).SizeToText();
  }
  if (oldFont) ::DeleteObject(oldFont);
  if (oldBold) ::DeleteObject(oldBold);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
}

// GetMessageW returns 0 on the WM_QUIT that OnDestroy posts and -1 on failure; either ends the
// loop, and WM_QUIT's wParam is the exit code.
int TFrmMainWindow::Run() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Arrow keys are handled before IsDialogMessageW, which would otherwise act on them itself.
    if (MoveFocusByArrow(msg)) continue;
    // IsDialogMessageW handles Tab and Enter (through DM_GETDEFID); it is skipped once hwnd_ is
    // null after destruction.
    if (hwnd_ && ::IsDialogMessageW(hwnd_, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

bool TFrmMainWindow::MoveFocusByArrow(const MSG& msg) {
  // Only an arrow pressed in a child control, with neither Alt nor Ctrl down, is taken here;
  // anything else goes on to the normal path.
  if (msg.message != WM_KEYDOWN || !IsArrowKey(msg.wParam) || !hwnd_ || !::IsChild(hwnd_, msg.hwnd)) return false;
  if (::GetKeyState(VK_MENU) < 0 || ::GetKeyState(VK_CONTROL) < 0) return false;
  // Controls that use the arrows themselves (the pickers) keep them.
  const LRESULT code = ::SendMessageW(msg.hwnd, WM_GETDLGCODE, msg.wParam, reinterpret_cast<LPARAM>(&msg));
  if (code & (DLGC_WANTARROWS | DLGC_WANTALLKEYS)) return false;

  // A control outside the tab order, such as the banner, keeps its arrow keys.
  const auto at = std::find(tabOrder_.begin(), tabOrder_.end(), msg.hwnd);
  if (at == tabOrder_.end()) return false;
  const bool forward = msg.wParam == VK_RIGHT || msg.wParam == VK_DOWN;
  // OnCreate filled tabOrder_ in the order of ControlsInTabOrder, so index i names the same
  // control in both.
  std::vector<FocusCandidate> order;
  for (std::size_t i = 0; i < tabOrder_.size(); ++i) {
    HWND control = tabOrder_[i];
    const bool modeButton = ControlsInTabOrder[i]->kind == ControlKind::Radio;
    order.push_back({::IsWindowEnabled(control) != FALSE, ::IsWindowVisible(control) != FALSE, modeButton,
                     modeButton && ::SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED,
                     ControlsInTabOrder[i]->tabStop});
  }
  // NextFocus chooses the target from the current index and the direction; when it gives none the
  // focus stays where it is.
  const std::optional<FocusStep> step = NextFocus(
      order, static_cast<std::size_t>(at - tabOrder_.begin()), forward ? FocusKey::ArrowForward : FocusKey::ArrowBack);
  if (step) {
    HWND next = tabOrder_[step->to];
    ::SetFocus(next);
    // A mode button reached by the arrows becomes the checked one, as in an
    // auto radio group of a dialog (the click runs RBtnHandClick).
    if (step->select) ::SendMessageW(next, BM_CLICK, 0, 0);
  }
  // The key is consumed even when the focus does not move, so it reaches no control.
  return true;
}

// WM_NCCREATE carries lpCreateParams; messages that come before it find no pointer and go to
// DefWindowProcW.
LRESULT CALLBACK TFrmMainWindow::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  TFrmMainWindow* self = nullptr;
  if (message == WM_NCCREATE) {
    self = static_cast<TFrmMainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    // hwnd_ is set here so it is valid during WM_CREATE, when OnCreate makes the controls as its
    // children.
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<TFrmMainWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!self) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT TFrmMainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // -1 makes CreateWindowExW fail and return null.
      return OnCreate() ? 0 : -1;
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_NOTIFY:
      return OnNotify(reinterpret_cast<const NMHDR*>(lParam));
    case WM_TIMER:
      if (wParam == TimerId) OnTimer();
      return 0;
    case WM_DRAWITEM:
      OnDrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      // TRUE tells the control its item was drawn.
      return TRUE;
    case WM_CTLCOLORSTATIC:
      // The returned brush paints the static control's background.
      return OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_SETCURSOR:
      // Only over the banner and the link label is the hand cursor set; elsewhere DefWindowProcW
      // sets the class cursor.
      if (OnSetCursor(reinterpret_cast<HWND>(wParam))) return TRUE;
      break;
    case WM_SETTINGCHANGE:
      OnSettingChange(reinterpret_cast<const wchar_t*>(lParam));
      // Falls through to DefWindowProcW as well.
      break;
    case WM_ACTIVATE:
      OnActivate(LOWORD(wParam) != WA_INACTIVE);
      return 0;
    // IsDialogMessageW asks for the default button when Enter is pressed; the focused push
    // button's identifier makes Enter press it, and 0 means no default.
    case DM_GETDEFID: {
      // Enter presses the focused push button.
      HWND focus = ::GetFocus();
      if (focus == btnOk_ || focus == btnExit_) return MAKELONG(::GetDlgCtrlID(focus), DC_HASDEFID);
      return 0;
    }
    case WM_DPICHANGED:
      // wParam's high word is the vertical DPI and lParam points to the suggested frame; a null
      // lParam is ignored.
      if (lParam) OnDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_CLOSE:
      // 退出 or × while the clock step runs: the program ends at once and shows
      // nothing more. The step is a process of its own that makes its one
      // change or none, whether this one waits for it or not.
      if (waiting_) EndProcess(0);
      // When not waiting, DefWindowProcW destroys the window, which leads to WM_DESTROY and
      // OnDestroy.
      break;
    case WM_DESTROY:
      OnDestroy();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

// Sizes are given at design DPI and scaled here; placed_ keeps the design rectangle so
// OnDpiChanged can scale it again. Boldness is known by comparing the font with boldFont_, so the
// fonts must exist before any control is made.
HWND TFrmMainWindow::MakeControl(const wchar_t* className, const wchar_t* text, DWORD style, int id, int left,
                             int top, int width, int height, HFONT font) {
  HWND control = ::CreateWindowExW(0, className, text, style, Scaled(left), Scaled(top), Scaled(width),
                                   Scaled(height), hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                   instance_, nullptr);
  ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // sizedToText starts false; OnCreate sets it for labels once they are made.
  placed_.push_back(Placed{control, LayoutRect{left, top, width, height}, font == boldFont_, false});
  return control;
}

bool TFrmMainWindow::OnCreate() {
  // The fonts come first because MakeControl compares against boldFont_.
  font_ = MakeFont(dpi_, FW_NORMAL);
  boldFont_ = MakeFont(dpi_, FW_BOLD);

  // The banner: drawn unscaled from the top-left corner, across the client width.
  banner_ = LoadJpegResource(instance_, IDR_BANNER);
  // The banner is made outside the tab-order loop and takes identifier 100.
  const WindowControl& logo = ControlNamed("ImgLogo");
  imgLogo_ = MakeControl(ClassOf(logo.kind), nullptr, StyleOf(logo), IdOf(logo), logo.rect.left, logo.rect.top,
                         logo.rect.width, logo.rect.height, font_);
  // Without a bitmap the banner keeps its table size and OnDrawItem paints nothing.
  if (banner_) {
    BITMAP info{};
    ::GetObjectW(banner_, sizeof(info), &info);
    ::SetWindowPos(imgLogo_, nullptr, 0, 0, Scaled(ClientWidth), info.bmHeight, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The other controls of the window table, made in tab order (which is also
  // their order on screen); a label sized to its text.
  for (const WindowControl* c : ControlsInTabOrder) {
    const bool picker = c->kind == ControlKind::DatePicker || c->kind == ControlKind::TimePicker;
    // A picker gets no window text; its value is set through the form.
    const std::wstring text = WideFromUtf8(ControlText(*c));
    HWND made = MakeControl(ClassOf(c->kind), picker ? nullptr : text.c_str(), StyleOf(*c), IdOf(*c), c->rect.left,
                            c->rect.top, c->rect.width, c->rect.height,
                            c->weight == FontWeight::Bold ? boldFont_ : font_);
    if (c->kind == ControlKind::Label) {
      Win32Label(made).SizeToText();
      // placed_.back() is the label just made by MakeControl.
      placed_.back().sizedToText = true;
    }
    // The table's checked radio button starts checked.
    if (c->checked) ::SendMessageW(made, BM_SETCHECK, BST_CHECKED, 0);
    tabOrder_.push_back(made);
  }
  // The controls are found again by their identifiers, which the static_assert ties to the table.
  const auto madeWithId = [this](int id) { return ::GetDlgItem(hwnd_, id); };
  rbtnAuto_ = Win32Radio(madeWithId(IdRBtnAuto));
  rbtnHand_ = Win32Radio(madeWithId(IdRBtnHand));
  dtpDate_ = Win32Picker(madeWithId(IdDtpDate), Win32Picker::Kind::Date);
  ::SendMessageW(dtpDate_.Handle(), DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"yyyy-MM-dd"));
  dtpTime_ = Win32Picker(madeWithId(IdDtpTime), Win32Picker::Kind::Time);
  btnOk_ = madeWithId(IdBtnOk);
  btnExit_ = madeWithId(IdBtnExit);
  staticText1_ = Win32Label(madeWithId(IdStaticText1));
  staticText2_ = Win32Label(madeWithId(IdStaticText2));
  txtServerTime_ = Win32Label(madeWithId(IdTxtServerTime));
  txtLocalTime_ = Win32Label(madeWithId(IdTxtLocalTime));
  staticText5_ = Win32Label(madeWithId(IdStaticText5));
  staticText6_ = Win32Label(madeWithId(IdStaticText6));
  staticText3_ = Win32Label(madeWithId(IdStaticText3));
  staticText4_ = Win32Label(madeWithId(IdStaticText4));
  staticText7_ = Win32Label(madeWithId(IdStaticText7));

  // The tick: due every 1000 ms from now on, re-armed one-shot at every tick.
  grid_.emplace(TickGrid::Clock::now());
  const auto delay = grid_->NextDelay(TickGrid::Clock::now());
  // A failing SetTimer fails WM_CREATE, and timerFailed_ lets Create report NoTimer.
  if (!::SetTimer(hwnd_, TimerId, static_cast<UINT>(delay.count()), nullptr)) {
    timerFailed_ = true;
    return false;
  }

  // The form is made only after every control and the timer exist, from the wrapper members of
  // this window.
  TFrmMainControls controls{txtServerTime_, txtLocalTime_, rbtnAuto_, rbtnHand_, dtpDate_, dtpTime_};
  form_ = std::make_unique<TFrmMain>(controls, *this, services_);
  // FormCreate runs inside WM_CREATE, before Show calls FormShow.
  RunHandler(*this, [this] { form_->FormCreate(); });
  // Focus falls to the automatic-mode button the first time the window is activated.
  lastFocus_ = rbtnAuto_.Handle();
  return true;
}

void TFrmMainWindow::OnCommand(int id, int code) {
  switch (id) {
    case IdRBtnAuto:
    case IdRBtnHand:
      if (code == BN_CLICKED) {
        // A radio button that takes the focus from the keyboard reports a click:
        // it becomes the checked one. The handler runs only when the mode changes.
        ::CheckRadioButton(hwnd_, IdRBtnAuto, IdRBtnHand, id);
        // handChecked_ holds the mode last seen, so a click on the button already checked does not
        // run the handler again.
        const bool hand = rbtnHand_.Checked();
        if (hand != handChecked_) {
          handChecked_ = hand;
          RunHandler(*this, [this] { form_->RBtnHandClick(); });
        }
      }
      break;
    case IdBtnOk:
      if (code == BN_CLICKED) RunHandler(*this, [this] { form_->BtnOkClick(); });
      break;
    case IdBtnExit:
      if (code == BN_CLICKED) RunHandler(*this, [this] { form_->BtnExitClick(); });
      break;
    case IdImgLogo:
    // The banner and StaticText4 both lead to ImgLogoClick.
    case IdStaticText4:
      if (code == STN_CLICKED) RunHandler(*this, [this] { form_->ImgLogoClick(); });
      break;
    default:
      break;
  }
}

LRESULT TFrmMainWindow::OnNotify(const NMHDR* header) {
  if (header->code == DTN_DATETIMECHANGE) {
    const auto* change = reinterpret_cast<const NMDATETIMECHANGE*>(header);
    // Only a valid date is merged; any other flag leaves the kept value.
    if (change->dwFlags == GDT_VALID) {
      if (header->hwndFrom == dtpDate_.Handle()) dtpDate_.Changed(change->st);
      if (header->hwndFrom == dtpTime_.Handle()) dtpTime_.Changed(change->st);
    }
  }
  return 0;
}

void TFrmMainWindow::OnTimer() {
  ::KillTimer(hwnd_, TimerId);
  // One-shot: killed and set again with a fresh delay from the grid, before the handler runs.
  const auto delay = grid_->NextDelay(TickGrid::Clock::now());
  ::SetTimer(hwnd_, TimerId, static_cast<UINT>(delay.count()), nullptr);
  RunHandler(*this, [this] { form_->TimerTimer(); });
}

void TFrmMainWindow::OnDrawItem(const DRAWITEMSTRUCT* item) {
  // The banner is the only owner-drawn control; without a bitmap nothing is painted.
  if (item->hwndItem != imgLogo_ || !banner_) return;
  // The banner unscaled from the top-left corner; what lies beyond the control is cut off.
  HDC memory = ::CreateCompatibleDC(item->hDC);
  HGDIOBJ old = ::SelectObject(memory, banner_);
  ::BitBlt(item->hDC, 0, 0, item->rcItem.right - item->rcItem.left, item->rcItem.bottom - item->rcItem.top, memory,
           0, 0, SRCCOPY);
  ::SelectObject(memory, old);
  ::DeleteDC(memory);
}

// StaticText4 is blue; every static control gets the button-face background, matching the class
// brush. The system brush is shared and never deleted.
LRESULT TFrmMainWindow::OnCtlColorStatic(HDC dc, HWND control) {
  ::SetTextColor(dc, control == staticText4_.Handle() ? RGB(0, 0, 255) : ::GetSysColor(COLOR_WINDOWTEXT));
  ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
  return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
}

bool TFrmMainWindow::OnSetCursor(HWND control) {
  if (control == nullptr || (control != imgLogo_ && control != staticText4_.Handle())) return false;
  if (!::IsWindowEnabled(control)) return false;  // waiting: the window's busy cursor
  ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
  return true;
}

void TFrmMainWindow::OnSettingChange(const wchar_t* section) {
  // Only an "intl" change concerns the date-time settings; they are read again from the locale and
  // replaced.
  if (section && ::lstrcmpiW(section, L"intl") == 0) ReplaceDateTimeSettings(SettingsFromUserLocale());
}

void TFrmMainWindow::OnActivate(bool active) {
  if (active) {
    // The control focused last regains the focus while it is enabled; otherwise the checked mode
    // button.
    HWND target = lastFocus_ && ::IsWindowEnabled(lastFocus_)
                      ? lastFocus_
                      : (rbtnAuto_.Checked() ? rbtnAuto_.Handle() : rbtnHand_.Handle());
    // While the clock step runs no control takes keys: the window does, for Alt+F4.
    ::SetFocus(::IsWindowEnabled(target) ? target : hwnd_);
  } else {
    HWND focus = ::GetFocus();
    // Only a control of this window is remembered, never a window focused elsewhere.
    if (focus && ::IsChild(hwnd_, focus)) lastFocus_ = focus;
  }
}

// hwnd_ becomes null so the destructor does not destroy the window again and Run stops passing
// messages to IsDialogMessageW; PostQuitMessage(0) ends Run with 0.
void TFrmMainWindow::OnDestroy() {
  ::KillTimer(hwnd_, TimerId);
  ClearTaskbarIdentity(hwnd_);
  hwnd_ = nullptr;
  ::PostQuitMessage(0);
}

// MB_OK is always added to the caller's flags.
void TFrmMainWindow::ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) {
  ::MessageBoxW(hwnd_, WideFromUtf8(text).c_str(), WideFromUtf8(title).c_str(), MB_OK | flags);
}

void TFrmMainWindow::ShowErrorBox(const std::string& message) {
  ::MessageBoxW(hwnd_, WideFromUtf8(ErrorBoxText(message)).c_str(), title_.c_str(), MB_OK | MB_ICONERROR);
}

void TFrmMainWindow::OpenPage(const std::string& url) { OpenInBrowser(WideFromUtf8(url)); }

void TFrmMainWindow::CloseWindow() {
  // Goes the same way as the close box, including ending the process while waiting_ is set.
  if (hwnd_) ::SendMessageW(hwnd_, WM_CLOSE, 0, 0);
}

TDateTime TFrmMainWindow::Now() { return CurrentLocalTime(); }

void TFrmMainWindow::WaitModally(const std::function<void()>& job) {
  // waiting_ is true only while RunModally runs the job, so only then does WM_CLOSE end the
  // process at once.
  waiting_ = true;
  RunModally(hwnd_, btnExit_, job);
  waiting_ = false;
}
