// The message boxes a test records instead of showing: what the worker (or the
// window's host) was asked to show, in order.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "timeservice/messagebox.h"

struct ShownBox {
  std::string text;
  std::string title;
  unsigned flags = 0;
  friend bool operator==(const ShownBox&, const ShownBox&) = default;
};

inline void PrintTo(const ShownBox& box, std::ostream* os) {
  *os << "{\"" << box.text << "\", \"" << box.title << "\", 0x" << std::hex << box.flags << std::dec << "}";
}

class RecordingBoxes : public MessageBoxService {
 public:
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override {
    shown.push_back({text, title, flags});
    if (whileOpen) whileOpen();
  }
  std::vector<ShownBox> shown;
  std::function<void()> whileOpen;  // runs while the box is "open"
};
