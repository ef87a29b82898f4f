// The fetch worker's message boxes on Win32: shown by the worker thread itself
// with no owner, so no window is disabled; the worker waits until the user has
// closed its box.
#pragma once

#include <string>

#include "timeservice/messagebox.h"

class OwnerlessMessageBoxes final : public MessageBoxService {
 public:
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override;
};
