// In-memory stand-ins for the window's controls and platform.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/UFrmMain.h"

// Text lives in a public field for tests to read and set.
struct FakeLabel : TLabelControl {
  std::string text;
  std::string Text() const override { return text; }
  void SetText(const std::string& t) override { text = t; }
};

// Tests set checked directly to pick automatic or manual mode.
struct FakeRadio : TRadioControl {
  bool checked = false;
  bool Checked() const override { return checked; }
};

// Value and enabled state are plain fields that the window reads and writes.
struct FakePicker : TPickerControl {
  TDateTime value = 0;
  bool enabled = false;
  TDateTime Value() const override { return value; }
  void SetValue(TDateTime v) override { value = v; }
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override { enabled = e; }
};

struct ShownBox {
  std::string text;
  std::string title;
  unsigned flags = 0;
};

// What happened, in order, across the host and the clock ("wait", "set", "done", "box").
using EventLog = std::vector<std::string>;

// When events is set, each box, wait and done is appended in call order, so tests can check
// sequencing against the clock's "set".
struct FakeHost : TFormHost {
  TDateTime now = 0;
  EventLog* events = nullptr;
  std::vector<ShownBox> boxes;
  std::vector<std::string> errors;
  std::vector<std::string> pages;
  int closes = 0;
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override {
    if (events) events->push_back("box");
    boxes.push_back({text, title, flags});
  }
  // Runs the job inline on the caller's thread between "wait" and "done", with no modal loop or
  // other thread.
  void WaitModally(const std::function<void()>& job) override {
    if (events) events->push_back("wait");
    job();
    if (events) events->push_back("done");
  }
  void ShowErrorBox(const std::string& message) override { errors.push_back(message); }
  void OpenPage(const std::string& url) override { pages.push_back(url); }
  void CloseWindow() override { ++closes; }
  // Returns the field, which stays 0 unless the test sets it.
  TDateTime Now() override { return now; }
};

struct RecordingClock : OsClock {
  // Every SetLocalTime returns this answer, Set by default; tests replace it.
  SetClockResult answer{SetClockOutcome::Set, {}};
  EventLog* events = nullptr;
  std::vector<SystemTimeFields> sets;
  int broadcasts = 0;
  // Records each requested time whatever answer it gives.
  SetClockResult SetLocalTime(const SystemTimeFields& fields) override {
    if (events) events->push_back("set");
    sets.push_back(fields);
    return answer;
  }
  void BroadcastTimeChange() override { ++broadcasts; }
};

struct NoDownloader : Downloader {
  int Download(const std::string&, DownloadTarget&) override { return 1; }
};

// Swallows every box unrecorded.
struct NoBoxes : MessageBoxService {
  void ShowMessageBox(const std::string&, const std::string&, unsigned) override {}
};
