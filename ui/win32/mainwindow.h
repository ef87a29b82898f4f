// The main window FrmMain on Win32: one window procedure, one function per
// message. It owns the controls and runs TFrmMain's handlers on their events.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/UFrmMain.h"
#include "ui/tickgrid.h"
#include "ui/win32/controls.h"
#include "ui/win32/dpilayout.h"

class TFrmMainWindow final : public TFormHost {
 public:
  enum class CreateResult { Created, NoTimer, Failed };

  // services: what the program's root made; the window hands them to TFrmMain.
  TFrmMainWindow(HINSTANCE instance, TFrmMainServices services);
  ~TFrmMainWindow() override;

  // Builds the window and its controls, arms the tick, runs FormCreate.
  CreateResult Create();
  // FormShow, then centred on the primary screen and shown.
  void Show(int showCommand);
  // The message loop, until the window is closed.
  int Run();
  HWND Handle() const { return hwnd_; }

  // TFormHost
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override;
  void ShowErrorBox(const std::string& message) override;
  void OpenPage(const std::string& url) override;
  void CloseWindow() override;
  TDateTime Now() override;
  // As a modal box does, ticking (RunModally), but with 退出 and × usable: a
  // close meanwhile ends the program at once.
  void WaitModally(const std::function<void()>& job) override;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  bool OnCreate();
  void OnCommand(int id, int code);
  LRESULT OnNotify(const NMHDR* header);
  void OnTimer();
  void OnDrawItem(const DRAWITEMSTRUCT* item);
  LRESULT OnCtlColorStatic(HDC dc, HWND control);
  bool OnSetCursor(HWND control);
  void OnSettingChange(const wchar_t* section);
  void OnActivate(bool active);
  void OnDestroy();
  // A move to a screen of another scale: the window at the suggested place,
  // its client area, controls and fonts laid out for the new DPI.
  void OnDpiChanged(int dpi, const RECT& suggested);
  // Sizes the frame so that the client area is the layout's at dpi_.
  void FitClientArea();

  // The arrow keys move the focus through the enabled controls in tab order,
  // labels included. True when the key was used.
  bool MoveFocusByArrow(const MSG& msg);

  HWND MakeControl(const wchar_t* className, const wchar_t* text, DWORD style, int id, int left, int top,
                   int width, int height, HFONT font);
  int Scaled(int pixels) const { return ScaleToDpi(pixels, dpi_); }

  // Every control as made, at 96 dpi, for a relayout at another DPI.
  struct Placed {
    HWND hwnd;
    LayoutRect design;
    bool bold;
    bool sizedToText;
  };
  std::vector<Placed> placed_;

  HINSTANCE instance_;
  TFrmMainServices services_;
  HWND hwnd_ = nullptr;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT boldFont_ = nullptr;
  HBITMAP banner_ = nullptr;
  std::wstring title_;  // the application's title
  bool timerFailed_ = false;

  HWND imgLogo_ = nullptr;
  Win32Label staticText1_, staticText2_, txtServerTime_, txtLocalTime_, staticText5_, staticText6_,
      staticText3_, staticText4_, staticText7_;
  Win32Radio rbtnAuto_, rbtnHand_;
  Win32Picker dtpDate_, dtpTime_;
  HWND btnOk_ = nullptr, btnExit_ = nullptr;
  std::vector<HWND> tabOrder_;
  HWND lastFocus_ = nullptr;
  bool handChecked_ = false;  // which mode button was checked last
  bool waiting_ = false;      // inside WaitModally

  std::optional<TickGrid> grid_;
  std::unique_ptr<TFrmMain> form_;
};

// The application's title of this process's program file.
std::wstring ApplicationTitle();
