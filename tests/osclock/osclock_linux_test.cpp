// The Linux clock against a fake timedated on a private dbus-daemon, never the
// system bus. The whole executable runs with CAP_SYS_TIME dropped (capsh), and
// main() refuses to run any test unless it really is dropped: the fallback's
// call to set the clock must be refused, whatever a fault in the code under test
// does.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clock/osclock_linux.h"

extern char** environ;

namespace {

bool ClockCapabilityDropped() {
  if (prctl(PR_CAPBSET_READ, CAP_SYS_TIME) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_SYS_TIME % 32);
  const __user_cap_data_struct& word = data[CAP_SYS_TIME / 32];
  return (word.effective & bit) == 0 && (word.permitted & bit) == 0;
}

std::string FileText(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// A child process whose standard output the test reads line by line.
class Child {
 public:
  // errorLog: where the child's standard error goes; empty to keep ours.
  explicit Child(const std::vector<std::string>& argv, const std::string& errorLog = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (!errorLog.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of output, waiting at most timeoutMs; empty when none came.
  std::optional<std::string> ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A dbus-daemon of our own, listening in a temporary folder.
class PrivateBus {
 public:
  PrivateBus() {
    char pattern[] = "/tmp/timesync-osclock-XXXXXX";
    folder_ = mkdtemp(pattern);
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << folder_ << R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    daemon_ = std::make_unique<Child>(std::vector<std::string>{
        DBUS_DAEMON_PATH, "--config-file=" + config, "--nofork", "--nopidfile",
        "--print-address=1"}, DaemonLog());
    address_ = daemon_->ReadLine(10'000).value_or("");
  }
  // What dbus-daemon said (as root it complains that it may not raise its file limit).
  std::string DaemonLog() const { return folder_ + "/daemon.log"; }
  ~PrivateBus() {
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& Address() const { return address_; }
  std::string MissingSocketAddress() const { return "unix:path=" + folder_ + "/no-such-bus"; }

 private:
  std::string folder_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

struct SetTimeCall {
  long long usec = 0;
  int relative = -1;
  int interactive = -1;
  int allowInteractiveAuthorization = -1;
};

class FakeTimedated {
 public:
  FakeTimedated(const std::string& busAddress, const std::string& mode)
      : child_({FAKE_TIMEDATED_PATH, busAddress, mode}) {
    ready_ = child_.ReadLine(10'000) == std::optional<std::string>("ready");
  }
  bool Ready() const { return ready_; }
  // The SetTime call the service has answered; empty when there was none. A
  // call is printed before its answer, so after SetLocalTime returns it is there.
  std::optional<SetTimeCall> TakeCall(int timeoutMs = 2000) {
    const std::optional<std::string> line = child_.ReadLine(timeoutMs);
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string word;
    SetTimeCall call;
    in >> word >> call.usec >> call.relative >> call.interactive >> call.allowInteractiveAuthorization;
    if (word != "SetTime" || !in) return std::nullopt;
    return call;
  }

 private:
  Child child_;
  bool ready_ = false;
};

// Sets TZ for one test and puts the previous zone back afterwards.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneForTest() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

class LinuxOsClockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty())
        << "dbus-daemon did not start: "
        << FileText(bus_.DaemonLog());
  }

  // A fallback that records what it was asked and answers `answer`.
  LinuxOsClock::RealtimeSetter RecordingFallback(bool answer) {
    return [this, answer](std::int64_t usec) {
      fallbackCalls_.push_back(usec);
      return answer;
    };
  }

  PrivateBus bus_;
  std::vector<std::int64_t> fallbackCalls_;
};

constexpr SystemTimeFields Fields(int y, int mo, int d, int h, int mi, int s, int ms) {
  return SystemTimeFields{static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(mo), 0,
                          static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(h),
                          static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s),
                          static_cast<std::uint16_t>(ms)};
}

// The instant sent is the local fields read in the machine's zone.
TEST_F(LinuxOsClockTest, SendsTheLocalFieldsAsAnInstantOfTheMachinesZone) {
  struct Case {
    const char* zone;
    SystemTimeFields fields;
    long long usecUtc;
  };
  const Case cases[] = {
      // 2010-02-03 04:05:06 UTC is 1265169906 s after the epoch.
      {"UTC", Fields(2010, 2, 3, 4, 5, 6, 789), 1265169906'789000LL},
      {"Asia/Shanghai", Fields(2010, 2, 3, 4, 5, 6, 789), 1265169906'789000LL - 8 * 3600'000000LL},
      // Summer time in Berlin: two hours ahead of UTC, not one.
      {"Europe/Berlin", Fields(2010, 7, 1, 12, 0, 0, 0), 1277985600'000000LL - 2 * 3600'000000LL},
      {"Europe/Berlin", Fields(2010, 1, 1, 12, 0, 0, 0), 1262347200'000000LL - 1 * 3600'000000LL},
      {"Asia/Shanghai", Fields(2010, 2, 3, 0, 0, 0, 999), 1265155200'999000LL - 8 * 3600'000000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.usecUtc));
    ZoneForTest zone(c.zone);
    FakeTimedated timedated(bus_.Address(), "accept");
    ASSERT_TRUE(timedated.Ready());
    LinuxOsClock clock(bus_.Address(), RecordingFallback(true));

    EXPECT_TRUE(clock.SetLocalTime(c.fields));

    const std::optional<SetTimeCall> call = timedated.TakeCall();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->usec, c.usecUtc);
    EXPECT_EQ(call->relative, 0);
    EXPECT_EQ(call->interactive, 1);
    EXPECT_EQ(call->allowInteractiveAuthorization, 1);
  }
  EXPECT_TRUE(fallbackCalls_.empty());
}

// A refusal by timedated is the answer: no fallback to setting the clock directly.
TEST_F(LinuxOsClockTest, ErrorReplyMeansNotSet) {
  for (const char* mode : {"deny", "auth-required"}) {
    SCOPED_TRACE(mode);
    FakeTimedated timedated(bus_.Address(), mode);
    ASSERT_TRUE(timedated.Ready());
    LinuxOsClock clock(bus_.Address(), RecordingFallback(true));

    EXPECT_FALSE(clock.SetLocalTime(Fields(2010, 2, 3, 4, 5, 6, 0)));
    EXPECT_TRUE(timedated.TakeCall().has_value());
  }
  EXPECT_TRUE(fallbackCalls_.empty());
}

// Without timedated on the bus, or without a bus, the fallback decides.
TEST_F(LinuxOsClockTest, WithoutTimedatedTheFallbackSetsTheClock) {
  ZoneForTest zone("Asia/Shanghai");
  struct Case {
    const char* what;
    std::string address;
    bool fallbackAnswer;
  };
  const Case cases[] = {
      {"name has no owner, fallback accepts", bus_.Address(), true},
      {"name has no owner, fallback refuses", bus_.Address(), false},
      {"no bus at all", bus_.MissingSocketAddress(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fallbackCalls_.clear();
    LinuxOsClock clock(c.address, RecordingFallback(c.fallbackAnswer));

    EXPECT_EQ(clock.SetLocalTime(Fields(2010, 2, 3, 4, 5, 6, 789)), c.fallbackAnswer);

    EXPECT_EQ(fallbackCalls_, std::vector<std::int64_t>{1265169906'789000LL - 8 * 3600'000000LL});
  }
}

TEST_F(LinuxOsClockTest, WithoutTimedatedAndWithoutFallbackNotSet) {
  LinuxOsClock clock(bus_.Address(), nullptr);
  EXPECT_FALSE(clock.SetLocalTime(Fields(2010, 2, 3, 4, 5, 6, 0)));
}

// Fields that name no moment are refused before anyone is asked (mktime would
// quietly move 30 February to March).
TEST_F(LinuxOsClockTest, InvalidFieldsAreRefusedWithoutAskingAnyone) {
  const SystemTimeFields cases[] = {
      Fields(0, 0, 0, 0, 0, 0, 0),        // a value before year 1 splits to zeros
      Fields(10000, 1, 1, 0, 0, 0, 0),    // past the last valid year
      Fields(2010, 2, 30, 12, 0, 0, 0),   // no such day
      Fields(2010, 13, 1, 12, 0, 0, 0),   // no such month
      Fields(2010, 2, 3, 24, 0, 0, 0),    // hour 24
      Fields(2010, 2, 3, 4, 60, 0, 0),
      Fields(2010, 2, 3, 4, 5, 60, 0),
      Fields(2010, 2, 3, 4, 5, 6, 1000),
  };
  FakeTimedated timedated(bus_.Address(), "accept");
  ASSERT_TRUE(timedated.Ready());
  LinuxOsClock clock(bus_.Address(), RecordingFallback(true));
  for (const SystemTimeFields& f : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>{f.wYear, f.wMonth, f.wDay, f.wHour,
                                                         f.wMinute, f.wSecond, f.wMilliseconds}));
    EXPECT_FALSE(clock.SetLocalTime(f));
  }
  EXPECT_FALSE(timedated.TakeCall(200).has_value());
  EXPECT_TRUE(fallbackCalls_.empty());
}

// The real fallback, in this process without CAP_SYS_TIME: the kernel refuses.
// The target is the current moment a few ms ahead, so that even a fault could
// not move the clock noticeably.
TEST_F(LinuxOsClockTest, RealFallbackWithoutTheClockCapabilityIsRefused) {
  ASSERT_TRUE(ClockCapabilityDropped());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long soonMs = now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 + 5;
  const std::time_t soonSeconds = static_cast<std::time_t>(soonMs / 1000);
  std::tm local{};
  localtime_r(&soonSeconds, &local);
  const SystemTimeFields soon =
      Fields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(soonMs % 1000));
  LinuxOsClock clock(bus_.Address());

  EXPECT_FALSE(clock.SetLocalTime(soon));
}

}  // namespace

int main(int argc, char** argv) {
  if (!ClockCapabilityDropped()) {
    std::fprintf(stderr,
                 "osclock_linux_test: CAP_SYS_TIME is not dropped; run it as\n"
                 "  capsh --drop=cap_sys_time -- -c 'exec \"$0\" \"$@\"' %s\n",
                 argv[0]);
    std::abort();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
