// Where the keyboard focus goes from a control of the main window, the same on
// every toolkit: the controls in tab order as they stand now, the one that has
// the focus, and the key. Standard library only; the toolkit moves the focus.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

// A control of the tab order as it stands when the key comes.
struct FocusCandidate {
  bool enabled;
  bool visible;
  bool modeButton;  // one of the group of mode buttons (RBtnAuto, RBtnHand)
  bool checked;     // a mode button: the checked one
  bool tabStop;     // any other control: Tab stops at it (pickers, push buttons)
};

enum class FocusKey { ArrowForward, ArrowBack, Tab, ShiftTab };

struct FocusStep {
  std::size_t to;  // the control in tab order that takes the focus
  // A mode button reached by an arrow becomes the checked one, as in an
  // automatic radio group of a dialog: the toolkit clicks it.
  bool select;
};

// Tab stops at the enabled, visible tab stops only: of the mode buttons the
// checked one alone (the group's only stop), from wherever the focus is.
constexpr bool IsTabStop(const FocusCandidate& c) {
  return c.enabled && c.visible && (c.modeButton ? c.checked : c.tabStop);
}

// The arrows go to the next or previous enabled, visible control, labels
// included; both keys go round the ends. Nothing when from is not in the order
// or no other control can take the focus.
constexpr std::optional<FocusStep> NextFocus(std::span<const FocusCandidate> order, std::size_t from, FocusKey key) {
  const std::size_t n = order.size();
  if (from >= n) return std::nullopt;
  const bool forward = key == FocusKey::ArrowForward || key == FocusKey::Tab;
  const bool arrow = key == FocusKey::ArrowForward || key == FocusKey::ArrowBack;
  for (std::size_t step = 1; step < n; ++step) {
    const std::size_t at = forward ? (from + step) % n : (from + n - step) % n;
    const FocusCandidate& c = order[at];
    if (arrow ? (c.enabled && c.visible) : IsTabStop(c)) {
      return FocusStep{at, arrow && c.modeButton && !c.checked};
    }
  }
  return std::nullopt;
}
