/*
 * Shows a long text in a dialog built from an empty in-memory template. ShowLongTextBox hands a
 * BoxRequest through DialogBoxIndirectParamW to BoxProc, whose WM_INITDIALOG passes it to LayOut.
 * LayOut creates the message font, measures the text at a wrap width taken from the font and the
 * work area, then makes the icon, edit and OK controls and sizes and centres the box. The font
 * that LayOut stores in the request is deleted by ShowLongTextBox once the dialog has ended.
 */
#include "ui/win32/noticebox.h"

#include <algorithm>
#include <vector>

namespace {

// Above these MessageBoxW's box outgrows a 1024 x 768 screen.
constexpr size_t StandardBoxCharacters = 600;
constexpr size_t StandardBoxLines = 16;
// Texts up to this length are measured to size the box; a longer one fills
// the height allowed (measuring a megabyte of text takes seconds).
constexpr size_t MeasuredCharacters = 64 * 1024;
constexpr int TextId = 0xFFFF;  // as MessageBoxW's text

// text and title point at ShowLongTextBox's arguments, so they are valid only during its dialog
// call; font is filled by LayOut.
struct BoxRequest {
  const std::wstring* text;
  const std::wstring* title;
  unsigned flags;
  HFONT font = nullptr;
};

// Only the icon bits count; any other value gives no icon control and no space for one.
const wchar_t* IconOf(unsigned flags) {
  switch (flags & MB_ICONMASK) {
    case MB_ICONERROR: return IDI_ERROR;
    case MB_ICONWARNING: return IDI_WARNING;
    case MB_ICONQUESTION: return IDI_QUESTION;
    case MB_ICONINFORMATION: return IDI_INFORMATION;
    default: return nullptr;
  }
}

HWND MakeChild(HWND box, const wchar_t* className, const wchar_t* text, DWORD style, int id, HFONT font) {
  HWND child = ::CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, box,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                                 nullptr);
  if (child && font) ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

void LayOut(HWND box, BoxRequest& request) {
  // The DPI is the box's DC's LOGPIXELSY; scaled maps 96-dpi pixels, e.g. a 12-pixel margin at 144
  // dpi becomes 18.
  HDC screen = ::GetDC(box);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  auto scaled = [dpi](int pixels) { return ::MulDiv(pixels, dpi, 96); };

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  request.font = ::CreateFontIndirectW(&metrics.lfMessageFont);

  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  const HWND owner = ::GetWindow(box, GW_OWNER);
  ::GetMonitorInfoW(::MonitorFromWindow(owner ? owner : box, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT work = monitor.rcWork;
  const int workWidth = work.right - work.left;
  const int workHeight = work.bottom - work.top;

  const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(box, GWL_STYLE));
  const DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(box, GWL_EXSTYLE));
  // On an empty rectangle, AdjustWindowRectEx yields the borders and caption, so the differences
  // are the frame's total width and height.
  RECT frame{0, 0, 0, 0};
  ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  const int frameWidth = frame.right - frame.left;
  const int frameHeight = frame.bottom - frame.top;

  const int margin = scaled(12);
  const int iconSize = ::GetSystemMetrics(SM_CXICON);
  const HICON icon = IconOf(request.flags) ? ::LoadIconW(nullptr, IconOf(request.flags)) : nullptr;
  const int iconSpace = icon ? iconSize + margin : 0;
  const int buttonWidth = scaled(75);
  const int buttonHeight = scaled(23);
  const int scrollWidth = ::GetSystemMetrics(SM_CXVSCROLL);
  const int editPadding = scaled(8);  // the edit control's own left and right margins

  // Wrapped at about 70 average characters, never wider than the screen.
  HGDIOBJ oldFont = ::SelectObject(screen, request.font);
  TEXTMETRICW tm{};
  ::GetTextMetricsW(screen, &tm);
  const int lineHeight = static_cast<int>(tm.tmHeight + tm.tmExternalLeading);
  const int averageWidth = static_cast<int>(tm.tmAveCharWidth);
  const int chrome = frameWidth + 2 * margin + iconSpace + scrollWidth + editPadding;
  // E.g. average width 7: 70 characters are 490 pixels; if the work width less chrome is only 400,
  // it wraps at 400, but never below 70 (10 characters).
  const int wrapWidth = std::max(averageWidth * 10, std::min(averageWidth * 70, workWidth - chrome));
  // At most 60 % of the work area's height for the text; above that it scrolls.
  const int maxTextHeight =
      std::max(lineHeight * 3, std::min(workHeight * 6 / 10, workHeight - frameHeight - 3 * margin - buttonHeight));
  // Starts above the maximum, so a text too long to measure is treated as scrolling.
  int textHeight = maxTextHeight + 1;
  const std::wstring shown = EditControlText(*request.text);
  if (shown.size() <= MeasuredCharacters) {
    RECT measured{0, 0, wrapWidth, 0};
    ::DrawTextW(screen, shown.c_str(), static_cast<int>(shown.size()), &measured,
                DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS);
    // At least one line for an empty text, plus a little slack.
    textHeight = std::max(static_cast<int>(measured.bottom - measured.top), lineHeight) + scaled(4);
  }
  ::SelectObject(screen, oldFont);
  ::ReleaseDC(box, screen);
  const bool scrolls = textHeight > maxTextHeight;
  if (scrolls) textHeight = maxTextHeight;

  // The scroll bar's width is added only when it scrolls, so the text still wraps at the measured
  // width.
  const int editWidth = wrapWidth + editPadding + (scrolls ? scrollWidth : 0);
  const int contentHeight = std::max(textHeight, icon ? iconSize : 0);
  // Wide enough for the centred button even when the text is narrow.
  const int clientWidth = std::max(margin + iconSpace + editWidth + margin, buttonWidth + 2 * margin);
  const int clientHeight = margin + contentHeight + margin + buttonHeight + margin;

  if (icon) {
    HWND iconControl = MakeChild(box, L"STATIC", nullptr, SS_ICON, -1, nullptr);
    ::SendMessageW(iconControl, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    ::SetWindowPos(iconControl, nullptr, margin, margin, iconSize, iconSize, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  HWND edit = MakeChild(box, L"EDIT", nullptr,
                        ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_NOHIDESEL | WS_TABSTOP |
                            (scrolls ? WS_VSCROLL : 0),
                        TextId, request.font);
  ::SendMessageW(edit, EM_SETLIMITTEXT, 0, 0);
  ::SetWindowTextW(edit, shown.c_str());
  ::SetWindowPos(edit, nullptr, margin + iconSpace, margin, editWidth, textHeight, SWP_NOZORDER | SWP_NOACTIVATE);
  // IDOK makes Enter end the dialog through WM_COMMAND.
  HWND ok = MakeChild(box, L"BUTTON", L"确定", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, IDOK, request.font);
  ::SetWindowPos(ok, nullptr, (clientWidth - buttonWidth) / 2, clientHeight - margin - buttonHeight, buttonWidth,
                 buttonHeight, SWP_NOZORDER | SWP_NOACTIVATE);

  // Centred on the work area (of the owner's screen), never beyond it.
  const int width = std::min(clientWidth + frameWidth, workWidth);
  // Clamped to the work area, so the box is placed inside it even when its content is larger.
  const int height = std::min(clientHeight + frameHeight, workHeight);
  ::SetWindowPos(box, HWND_TOP, work.left + (workWidth - width) / 2, work.top + (workHeight - height) / 2, width,
                 height, SWP_NOACTIVATE);
  ::SetFocus(ok);
}

INT_PTR CALLBACK BoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* request = reinterpret_cast<BoxRequest*>(lParam);
      ::SetWindowLongPtrW(box, DWLP_USER, lParam);
      ::SetWindowTextW(box, request->title->c_str());
      LayOut(box, *request);
      if (request->flags & MB_SETFOREGROUND) ::SetForegroundWindow(box);
      if (request->flags & MB_ICONMASK) ::MessageBeep(request->flags & MB_ICONMASK);
      // FALSE keeps the dialog manager from moving the focus away from the OK button that LayOut
      // focused.
      return FALSE;  // the focus is on OK
    }
    case WM_COMMAND:
      // Esc arrives as IDCANCEL; both return IDOK, as a box with only OK does.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        ::EndDialog(box, IDOK);
        return TRUE;
      }
      return FALSE;
    // The × and Alt+F4 close it the same way.
    case WM_CLOSE:
      ::EndDialog(box, IDOK);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// E.g. 600 characters with 15 line feeds fits; a 16th line feed or a 601st character does not.
bool FitsStandardBox(const std::wstring& text) {
  return text.size() <= StandardBoxCharacters &&
         static_cast<size_t>(std::count(text.begin(), text.end(), L'\n')) < StandardBoxLines;
}

// E.g. "a\rb\r\nc\nd" followed by a NUL becomes "a\r\nb\r\nc\r\nd": a lone CR or LF and a CR LF
// pair each give one CR LF.
std::wstring EditControlText(const std::wstring& text) {
  std::wstring shown;
  // Room for some added CRs, so that most texts need no reallocation.
  shown.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'\0') continue;
    if (c == L'\r') {
      shown += L"\r\n";
      if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else if (c == L'\n') {
      shown += L"\r\n";
    } else {
      shown += c;
    }
  }
  return shown;
}

void ShowLongTextBox(HWND owner, const std::wstring& text, const std::wstring& title, unsigned flags) {
  // An empty dialog template (#32770, as MessageBoxW's box); the controls are
  // made and placed once the text is measured.
  struct alignas(DWORD) Template {
    DLGTEMPLATE dialog;
    WORD menu, windowClass, title;
  } box{};
  box.dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  box.dialog.dwExtendedStyle = WS_EX_DLGMODALFRAME;
  BoxRequest request{&text, &title, flags};
  const INT_PTR shown = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), &box.dialog, owner, BoxProc,
                                                  reinterpret_cast<LPARAM>(&request));
  // Deleted only after the dialog has ended, because its controls used the font until then; -1
  // means the dialog could not be made.
  if (request.font) ::DeleteObject(request.font);
  // Where the box cannot be made, the system's box still shows the text.
  if (shown == -1) ::MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | flags);
}
