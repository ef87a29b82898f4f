/*
 * Runs programs as child processes through posix_spawnp, with standard output and error on pipes.
 * RunProgram drives one to completion under a deadline and returns what it wrote and its exit
 * code. ServerProcess starts the timesync server on a free loopback port and learns the port from
 * the server's own "listening on" line. It kills the server with SIGKILL on destruction unless
 * Stop has already reaped it.
 */
#include "tests/support/serverprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, so the child keeps only these dup2 copies as 1 and 2, and the
  // originals vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child until the deadline; kills it past the deadline.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    // Polled every 10 ms rather than blocking, so the deadline can be enforced. Past it the child
    // is killed and reaped, leaving no zombie, and the result is false.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(10000);
  }
}

void Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      into.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return;
  }
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProgramResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  pid_t pid = Spawn(argv, out[1], err[1]);
  // The parent closes its write ends, so each pipe reaches end of file once every process holding
  // the child's copies has exited.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  auto deadline = Clock::now() + limit;
  // Read both pipes while the program runs (its output may exceed a pipe buffer).
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  // The loop stops when both pipes reach end of file or the deadline passes. WaitUntil then gets
  // whatever time is left, which may be none, and kills a child that is still running.
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && Clock::now() < deadline) {
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it from now on
      }
    }
  }
  int status = 0;
  result.finished = WaitUntil(pid, deadline, status);
  // A child ended by a signal, including the deadline's SIGKILL, leaves exitCode as it was.
  if (result.finished && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  return result;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, bool trustLocalClock) {
  std::vector<std::string> argv = {TIMESYNC_SERVER_PATH, "--listen", "127.0.0.1:0"};
  if (trustLocalClock) argv.push_back("--trust-local-clock");
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = Spawn(argv, out[1], STDERR_FILENO);
  close(out[1]);
  out_fd_ = out[0];
  // Non-blocking so that Drain stops at EAGAIN instead of waiting for output the server has not
  // yet written.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  if (pid_ < 0) return;
  const std::string marker = "listening on 127.0.0.1:";
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    ReadAvailable(50);
    auto at = out_.find(marker);
    // The port is parsed only once the whole line has arrived; if no marker appears within 10 s,
    // the constructor returns with port_ as it was.
    auto end = out_.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) {
      port_ = std::stoi(out_.substr(at + marker.size(), end - at - marker.size()));
      return;
    }
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::string ServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ServerProcess::ReadAvailable(int timeout_ms) {
  pollfd fd{out_fd_, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) > 0) Drain(out_fd_, out_);
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  bool exited = WaitUntil(pid_, Clock::now() + limit, status);
  // pid_ is cleared so the destructor does not signal a reaped process id; output written before
  // the exit is read last.
  pid_ = -1;
  ReadAvailable(0);
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
