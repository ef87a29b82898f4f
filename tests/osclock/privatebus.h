// A private D-Bus for tests of the Linux clock, never the system bus: a
// dbus-daemon of our own in a temporary folder, the fake timedated on it, and
// the guards around them (the clock capability dropped, a time zone per test).
// Needs DBUS_DAEMON_PATH and FAKE_TIMEDATED_PATH defined.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

inline bool ClockCapabilityDropped() {
  if (prctl(PR_CAPBSET_READ, CAP_SYS_TIME) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_SYS_TIME % 32);
  const __user_cap_data_struct& word = data[CAP_SYS_TIME / 32];
  return (word.effective & bit) == 0 && (word.permitted & bit) == 0;
}

inline std::string FileText(const std::string& path) {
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

// One SetTime call as the fake timedated answered it (times in µs since the
// epoch, by the realtime clock).
struct SetTimeCall {
  long long usec = 0;
  int relative = -1;
  int interactive = -1;
  int allowInteractiveAuthorization = -1;
  long long received = 0;
  std::optional<long long> applied;    // the clock it would have set; empty when it set nothing
  std::optional<long long> appliedAt;  // the realtime clock when it did
};

class FakeTimedated {
 public:
  // mode: the answer (see fake_timedated.cpp); delayMs: how long polkit takes
  // to give it.
  FakeTimedated(const std::string& busAddress, const std::string& mode, int delayMs = 0)
      : child_({FAKE_TIMEDATED_PATH, busAddress, mode, std::to_string(delayMs)}) {
    ready_ = child_.ReadLine(10'000) == std::optional<std::string>("ready");
  }
  bool Ready() const { return ready_; }
  // The SetTime call the service has answered; empty when there was none. A
  // call is printed before its answer, so after SetLocalTime returns it is there.
  std::optional<SetTimeCall> TakeCall(int timeoutMs = 2000) {
    const std::optional<std::string> line = child_.ReadLine(timeoutMs);
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string word, applied, appliedAt;
    SetTimeCall call;
    in >> word >> call.usec >> call.relative >> call.interactive >> call.allowInteractiveAuthorization >>
        call.received >> applied >> appliedAt;
    if (word != "SetTime" || !in) return std::nullopt;
    if (applied != "-") call.applied = std::stoll(applied);
    if (appliedAt != "-") call.appliedAt = std::stoll(appliedAt);
    return call;
  }

 private:
  Child child_;
  bool ready_ = false;
};

