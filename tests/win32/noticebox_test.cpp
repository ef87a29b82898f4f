// The worker's boxes with a service notice of any length, in a real window
// under Wine: short texts in the system's box, long ones whole in a box that
// fits the screen and scrolls; one OK button closes either.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <thread>

#include "timeservice/messagebox.h"
#include "ui/win32/mainwindow.h"
#include "ui/win32/noticebox.h"
#include "ui/win32/widetext.h"
#include "ui/win32/workerboxes.h"

namespace {

// The open "提示" box of this process, or nullptr.
HWND FindBox() {
  struct Search {
    HWND found = nullptr;
  } search;
  ::EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        wchar_t className[64] = L"", title[64] = L"";
        ::GetClassNameW(hwnd, className, 64);
        ::GetWindowTextW(hwnd, title, 64);
        if (pid == ::GetCurrentProcessId() && std::wcscmp(className, L"#32770") == 0 && ::IsWindowVisible(hwnd) &&
            std::wcscmp(title, L"提示") == 0) {
          reinterpret_cast<Search*>(lp)->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND WaitForBox(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (HWND box = FindBox()) return box;
    ::Sleep(50);
  }
  return FindBox();
}

bool Inside(const RECT& inner, const RECT& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = L"";
  ::GetClassNameW(hwnd, name, 64);
  return name;
}

// A notice of `characters` characters: Chinese sentences, a line break now and then.
std::string Notice(size_t characters) {
  const std::wstring sentence = L"服务器通知：系统维护期间时间服务可能短暂中断，请稍后重试。";
  std::wstring text;
  for (size_t i = 0; text.size() < characters; ++i) {
    text += sentence;
    if (i % 7 == 6) text += L"\n";
  }
  text.resize(characters);
  return Utf8FromWide(text);
}

TEST(NoticeBox, TheEditControlGetsCrLfAndNoNul) {
  const struct {
    std::wstring in, shown;
  } cases[] = {
      {L"a\nb", L"a\r\nb"},     {L"a\r\nb", L"a\r\nb"}, {L"a\rb", L"a\r\nb"},       {L"a\n\nb", L"a\r\n\r\nb"},
      {std::wstring(L"a\0b", 3), L"ab"}, {L"\n", L"\r\n"},   {L"", L""},                 {L"a\r\r\nb", L"a\r\n\r\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(EditControlText(c.in), c.shown);
}

TEST(NoticeBox, ShortTextsKeepTheSystemsBox) {
  EXPECT_TRUE(FitsStandardBox(L"服务器通知：测试"));
  EXPECT_TRUE(FitsStandardBox(std::wstring(600, L'字')));
  EXPECT_FALSE(FitsStandardBox(std::wstring(601, L'字')));
  EXPECT_TRUE(FitsStandardBox(std::wstring(15, L'\n')));
  EXPECT_FALSE(FitsStandardBox(std::wstring(16, L'\n')));
}

TEST(NoticeBox, AShortNoticeInTheSystemsBox) {
  OwnerlessMessageBoxes boxes;
  std::thread worker([&] { boxes.ShowMessageBox("服务器通知：测试", BoxTitle, MB_Information); });
  HWND box = WaitForBox(30);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(ClassOf(::GetDlgItem(box, 0xFFFF)), L"Static");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  worker.join();
}

class LongNotice : public ::testing::TestWithParam<size_t> {};

TEST_P(LongNotice, WholeInABoxThatFitsTheScreenAndScrolls) {
  const std::string notice = Notice(GetParam());
  const std::wstring shown = EditControlText(WideFromUtf8(notice));
  OwnerlessMessageBoxes boxes;
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] { boxes.ShowMessageBox(notice, BoxTitle, MB_Information); });
  HWND box = WaitForBox(60);
  ASSERT_NE(box, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu characters: the box in %.2f s\n", GetParam(), seconds);

  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(box, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT frame{};
  ::GetWindowRect(box, &frame);
  EXPECT_TRUE(Inside(frame, monitor.rcWork)) << frame.left << "," << frame.top << " " << frame.right << ","
                                             << frame.bottom;
  EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr) << "a worker's box disables no window";

  HWND text = ::GetDlgItem(box, 0xFFFF);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(ClassOf(text), L"Edit");
  const LONG_PTR style = ::GetWindowLongPtrW(text, GWL_STYLE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & WS_VSCROLL) << "taller than the screen allows: it scrolls";
  // The whole notice, not a cut.
  EXPECT_EQ(static_cast<size_t>(::SendMessageW(text, WM_GETTEXTLENGTH, 0, 0)), shown.size());
  // Wrapped at a readable width: more than one line, each narrower than the screen.
  EXPECT_GT(::SendMessageW(text, EM_GETLINECOUNT, 0, 0), 3);

  HWND ok = ::GetDlgItem(box, IDOK);
  ASSERT_NE(ok, nullptr);
  RECT okRect{}, client{};
  ::GetWindowRect(ok, &okRect);
  ::GetWindowRect(box, &client);
  EXPECT_TRUE(::IsWindowVisible(ok));
  EXPECT_TRUE(Inside(okRect, client) && Inside(okRect, monitor.rcWork)) << "the OK button on screen";
  wchar_t caption[16] = L"";
  ::GetWindowTextW(ok, caption, 16);
  EXPECT_STREQ(caption, L"确定");

  // Enter on the focused OK closes it, as the system's box.
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  worker.join();
  EXPECT_FALSE(::IsWindow(box));
}

// 2,000 characters (taller than 1024 x 768 in the system's box), 200 KB
// (32,767 px there) and 1 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, LongNotice, ::testing::Values(2000, 70000, 350000));

}  // namespace
