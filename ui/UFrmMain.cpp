#include "ui/UFrmMain.h"

#include <utility>

#include "clock/clockstate.h"
#include "timeservice/mythread.h"

namespace {

// The warning for a clock change that did not happen.
std::string NotSetText(const SetClockResult& result) {
  switch (result.outcome) {
    case SetClockOutcome::NotPermitted:
      return "系统时间未能更改：更改系统时间需要管理员权限。";
    case SetClockOutcome::AutomaticSyncOn:
      return "系统时间未能更改：系统已开启自动时间同步。";
    case SetClockOutcome::NonexistentLocalTime:
      return "系统时间未能更改：所选时间在本地时区不存在。";
    case SetClockOutcome::Set:
    case SetClockOutcome::Failed:
      break;
  }
  return "系统时间未能更改。" + result.reason;
}

}  // namespace

TFrmMain::TFrmMain(TFrmMainControls controls, TFormHost& host, TFrmMainServices services)
    : c_(controls), host_(host), s_(std::move(services)) {}

void TFrmMain::FormCreate() {
  StoreServerTime(NotFetchedTime);
  StoreServiceTimeTrust({});
  TimeDisplayFormat = "yyyy 年 mm 月 dd 日  hh 时 nn 分 ss 秒";  // two blanks after 日
  const auto settings = CurrentDateTimeSettings();
  c_.TxtLocalTime.SetText(RenderDateTime(TimeDisplayFormat, host_.Now(), *settings));
  c_.DtpDate.SetValue(host_.Now());
  c_.DtpTime.SetValue(host_.Now());
}

void TFrmMain::FormShow() {
  StartMyThread(FetchCollaborators{s_.downloader, s_.workerBoxes, s_.tempFolder, s_.serviceUrl, s_.roughtime,
                                   s_.roughtimeServers, s_.roughtimeListMalformed},
                host_);
}

void TFrmMain::TimerTimer() {
  const auto settings = CurrentDateTimeSettings();
  c_.TxtLocalTime.SetText(RenderDateTime(TimeDisplayFormat, host_.Now(), *settings));

  const std::optional<TDateTime> advanced = ReplaceServerTime([](TDateTime t) -> std::optional<TDateTime> {
    if (t == NotFetchedTime) return std::nullopt;
    return AddSeconds(t, 1);
  });

  if (advanced) c_.TxtServerTime.SetText(RenderDateTime(TimeDisplayFormat, *advanced, *settings));
}

void TFrmMain::RBtnHandClick() {
  c_.DtpDate.SetEnabled(c_.RBtnHand.Checked());
  c_.DtpTime.SetEnabled(c_.RBtnHand.Checked());
}

void TFrmMain::BtnOkClick() {
  TDateTime target;
  if (c_.RBtnAuto.Checked()) {
    const TDateTime serverTime = ReadServerTime();
    if (serverTime == NotFetchedTime) {
      host_.ShowMessageBox("服务器时间有误，请重启软件试试。", BoxTitle, MB_Warning);
      return;
    }
    // With Roughtime configured, only a service time its signed time confirms.
    const ServiceTimeTrust trust = ReadServiceTimeTrust();
    if (trust.kind == ServiceTimeTrust::Kind::Pending) {
      host_.ShowMessageBox("服务器时间正在核对中，请稍候再试。", BoxTitle, MB_Warning);
      return;
    }
    if (trust.kind != ServiceTimeTrust::Kind::NotConfigured && trust.kind != ServiceTimeTrust::Kind::Trusted) {
      host_.ShowMessageBox("服务器时间未能确认：" + UnconfirmedReason(trust) + "。系统时间没有更改。", BoxTitle,
                           MB_Warning);
      return;
    }
    target = AddSeconds(serverTime, 1);
  } else {
    // The date of DtpDate at the time of day of DtpTime, to the whole second.
    ClockTime time = SplitTime(c_.DtpTime.Value());
    time.millisecond = 0;
    target = ComposeDateTime(SplitDate(c_.DtpDate.Value()), time);
  }

  // The system may ask the user for a password first; the window waits, ticking.
  SetClockResult result;
  host_.WaitModally([&] { result = SetLocalClock(target, s_.osClock); });
  if (result.outcome != SetClockOutcome::Set) {
    host_.ShowMessageBox(NotSetText(result), BoxTitle, MB_Warning);
    return;
  }
  host_.ShowMessageBox("时间同步成功，感觉您的使用！", BoxTitle, MB_Information);
}

void TFrmMain::BtnExitClick() { host_.CloseWindow(); }

void TFrmMain::ImgLogoClick() { host_.OpenPage(s_.productUrl); }
