// The application's message box: one OK button, a text, a title and an icon.
#pragma once

#include <string>

inline constexpr unsigned MB_Error = 0x10;
inline constexpr unsigned MB_Warning = 0x30;
inline constexpr unsigned MB_Information = 0x40;

inline constexpr const char* BoxTitle = "提示";

class MessageBoxService {
 public:
  virtual ~MessageBoxService() = default;
  // Shows the box and returns when the user has closed it. Text and title UTF-8.
  virtual void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) = 0;
};

// The platform's standard error box for an error that escaped (error icon, the
// application's title as caption).
class ErrorBoxService {
 public:
  virtual ~ErrorBoxService() = default;
  virtual void ShowErrorBox(const std::string& message) = 0;
};

// The error box's text: the message with a full stop added when its last
// character sorts after ".".
std::string ErrorBoxText(const std::string& message);
