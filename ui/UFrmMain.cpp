#include "ui/UFrmMain.h"

#include <cmath>
#include <utility>

#include "clock/clockstate.h"
#include "timeservice/mythread.h"

namespace {

// How far the service time may stand from where it was judged, in seconds: the
// tick moves it in whole seconds, so up to one either way is its own phase.
constexpr double ConfirmedSlip = 2.5;

// The system's own words, after ours, for whoever wants to look them up.
std::string Detail(const std::string& words) { return words.empty() ? std::string() : "（详细信息：" + words + "）"; }

// The warning for a clock change that did not happen: what happened and what
// the user can do, in our words; the system's after them.
std::string NotSetText(const SetClockResult& result) {
  switch (result.outcome) {
    case SetClockOutcome::NotPermitted:
      return "系统时间未能更改：更改系统时间需要管理员权限。" + Detail(result.reason);
    case SetClockOutcome::AutomaticSyncOn:
      return "系统时间未能更改：系统已开启自动时间同步。"
             "系统会通过网络自动保持时间准确，一般不需要再手动较准。"
             "如果仍要手动设置，请先关闭自动同步（GNOME：设置 → 日期和时间 → 自动设置日期和时间；"
             "或在终端运行 timedatectl set-ntp false），再点“确定”。" +
             Detail(result.reason);
    case SetClockOutcome::NonexistentLocalTime:
      return "系统时间未能更改：所选时间在本地时区不存在。" + Detail(result.reason);
    case SetClockOutcome::InvalidTime:
      return "系统时间未能更改：系统不接受这个时间，请检查日期和时间是否正确。" + Detail(result.reason);
    case SetClockOutcome::TimedOut:
      return "系统时间未能更改：设置时间的系统服务没有及时应答，请稍后再试。" + Detail(result.reason);
    case SetClockOutcome::ServiceMissing:
      return "系统时间未能更改：本机没有运行设置时间的系统服务（systemd-timedated），请安装或启动它后再试。" +
             Detail(result.reason);
    case SetClockOutcome::SystemError:
      return "系统时间未能更改：系统报告了错误，请稍后再试。" + Detail(result.reason);
    case SetClockOutcome::Unknown:
      return result.reason;  // says itself that the clock may have changed
    case SetClockOutcome::Set:
    case SetClockOutcome::Failed:
      break;
  }
  return "系统时间未能更改。" + result.reason;
}

// The whole number of hours that target is ahead of (+) or behind (-) now,
// when it is within 2 s of one and as many as two time zones can differ by
// (1 to 26: the zones run from 12 h behind UTC to 14 h ahead); otherwise nothing.
std::optional<std::int64_t> WholeHoursApart(TDateTime target, TDateTime now) {
  const double apart = (target - now) * 86400.0;
  if (!std::isfinite(apart) || std::fabs(apart) > 27 * 3600.0) return std::nullopt;
  const auto hours = static_cast<std::int64_t>(std::llround(apart / 3600.0));
  if (hours == 0 || hours > 26 || hours < -26 || std::fabs(apart - static_cast<double>(hours) * 3600.0) > 2.0) {
    return std::nullopt;
  }
  return hours;
}

std::string WholeHoursText(std::int64_t hours) {
  const std::string howMany = std::to_string(hours < 0 ? -hours : hours);
  return std::string("服务器时间比本机时间") + (hours < 0 ? "慢" : "快") + "整整 " + howMany +
         " 小时。这几乎可以肯定是两者的时区不同，而不是本机时钟不准，系统时间没有更改。"
         "请先检查本机的时区设置；如果确实要把本机时间改成服务器时间，请再点一次“确定”。";
}

// value run on by elapsed, to the nearest second (a half second rounds up);
// linear arithmetic, as AddSeconds.
TDateTime NearestSecondAfter(TDateTime value, std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const long double total = static_cast<long double>(value) * MillisecondsPerDay + static_cast<long double>(ms);
  const long double seconds = std::floor(total / 1000.0L + 0.5L);
  return static_cast<TDateTime>(seconds * 1000.0L / MillisecondsPerDay);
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

  // ServerTime one second on, and the moment it stands for with it.
  const std::optional<ServiceClock> advanced = ReplaceServiceClock([](ServiceClock c) -> std::optional<ServiceClock> {
    if (c.serverTime == NotFetchedTime) return std::nullopt;
    return ServiceClock{AddSeconds(c.serverTime, 1), c.at + std::chrono::seconds(1)};
  });

  // Shown: the service's time at the tick, to the nearest second. The first
  // tick after a store comes at any phase of the service's second, and the
  // service sends its time half a second back; cut to the second, the label
  // would run up to a second behind or ahead of the clock beside it. The phase
  // is taken at that first tick and kept, so that the label goes on by exactly
  // one second a tick however the later ticks jitter.
  if (advanced) {
    if (!lastTickAt_ || advanced->at != *lastTickAt_ + std::chrono::seconds(1)) {
      tickPhase_ = host_.SteadyNow() - advanced->at;
    }
    lastTickAt_ = advanced->at;
    const TDateTime shown = NearestSecondAfter(advanced->serverTime, tickPhase_);
    c_.TxtServerTime.SetText(RenderDateTime(TimeDisplayFormat, shown, *settings));
  }
}

void TFrmMain::RBtnHandClick() {
  c_.DtpDate.SetEnabled(c_.RBtnHand.Checked());
  c_.DtpTime.SetEnabled(c_.RBtnHand.Checked());
}

void TFrmMain::BtnOkClick() {
  // Only the confirm right after the warning of whole hours sets past it.
  const std::optional<std::int64_t> hoursWarned = std::exchange(hoursWarned_, std::nullopt);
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
    // The service time confirmed is the one judged, moved on by the tick
    // since. One that has slipped from the time that passed (ticks lost while
    // the machine slept, or held up) is no longer what the signed time confirmed.
    if (trust.kind == ServiceTimeTrust::Kind::Trusted && trust.judged &&
        std::fabs((serverTime - trust.judged->service) * 86400.0 -
                  std::chrono::duration<double>(host_.SteadyNow() - trust.judged->at).count()) > ConfirmedSlip) {
      host_.ShowMessageBox("服务器时间未能确认：它已偏离核对时的时间，请重启软件再试。系统时间没有更改。", BoxTitle,
                           MB_Warning);
      return;
    }
    target = AddSeconds(serverTime, 1);
    // A whole number of hours apart: almost surely the service's time zone,
    // not this clock. Set only when the user confirms once more.
    const std::optional<std::int64_t> hours = WholeHoursApart(target, host_.Now());
    if (hours && hours != hoursWarned) {
      hoursWarned_ = hours;
      host_.ShowMessageBox(WholeHoursText(*hours), BoxTitle, MB_Warning);
      return;
    }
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
