// In-memory stand-ins for the window's controls and platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/answerdownloader.h"
#include "tests/support/boxes.h"
#include "tests/support/recordingclock.h"
#include "ui/UFrmMain.h"

struct FakeLabel : TLabelControl {
  std::string text;
  std::string Text() const override { return text; }
  void SetText(const std::string& t) override { text = t; }
};

struct FakeRadio : TRadioControl {
  bool checked = false;
  bool Checked() const override { return checked; }
};

struct FakePicker : TPickerControl {
  TDateTime value = 0;
  bool enabled = false;
  TDateTime Value() const override { return value; }
  void SetValue(TDateTime v) override { value = v; }
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override { enabled = e; }
};

struct FakeHost : TFormHost {
  TDateTime now = 0;
  // The steady clock at a tick: the real one unless a test sets it.
  std::optional<std::chrono::steady_clock::time_point> steadyNow;
  EventLog* events = nullptr;
  std::vector<ShownBox> boxes;
  std::vector<std::string> errors;
  std::vector<std::string> pages;
  int closes = 0;
  void ShowMessageBox(const std::string& text, const std::string& title, unsigned flags) override {
    if (events) events->push_back("box");
    boxes.push_back({text, title, flags});
  }
  void WaitModally(const std::function<void()>& job) override {
    if (events) events->push_back("wait");
    job();
    if (events) events->push_back("done");
  }
  void ShowErrorBox(const std::string& message) override { errors.push_back(message); }
  void OpenPage(const std::string& url) override { pages.push_back(url); }
  void CloseWindow() override { ++closes; }
  TDateTime Now() override { return now; }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return steadyNow ? *steadyNow : std::chrono::steady_clock::now();
  }
};

// Another downloader, then `act` (on the thread that downloads): someone who
// acts between the download and the reading of its file.
class ThenActs : public Downloader {
 public:
  ThenActs(Downloader& inner, std::function<void()> act) : inner_(inner), act_(std::move(act)) {}
  int Download(const std::string& url, DownloadTarget& file) override {
    const int result = inner_.Download(url, file);
    act_();
    return result;
  }

 private:
  Downloader& inner_;
  std::function<void()> act_;
};

struct NoBoxes : MessageBoxService {
  void ShowMessageBox(const std::string&, const std::string&, unsigned) override {}
};

// The window's handlers on the fakes above: what FormTest drives and what the
// fault tables check after the worker. The worker is never started from here
// (its downloader and boxes are the ones that do nothing); the folder is where
// "确定" looks for nothing and the worker would write its file.
struct WindowOnFakes {
  FakeLabel serverLabel, localLabel;
  FakeRadio autoMode, handMode;
  FakePicker date, time;
  FakeHost host;
  RecordingClock osClock;
  NoDownloader unusedDownloader;
  NoBoxes unusedBoxes;
  std::unique_ptr<TFrmMain> form;

  void OpenWindow(const std::filesystem::path& folder) {
    form = std::make_unique<TFrmMain>(
        TFrmMainControls{serverLabel, localLabel, autoMode, handMode, date, time}, host,
        TFrmMainServices{osClock, unusedDownloader, unusedBoxes, folder, "http://127.0.0.1:1/do.asp",
                         "http://127.0.0.1:1/soft/002.htm"});
  }
};
