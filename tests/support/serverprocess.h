// Runs timesync-server (or another program) as a child process for a test.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProgramResult {
  bool finished = false;  // false: it was still running at the deadline and was killed
  int exitCode = -1;     // valid when it exited normally
  std::string out;
  std::string err;
};

// Runs a program to its end, giving up (SIGKILL) after `limit`.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The server on a port of its own choosing; killed when the object goes.
class ServerProcess {
 public:
  // Starts timesync-server with --listen 127.0.0.1:0 and the extra arguments
  // (with --trust-local-clock unless told otherwise: this machine's kernel may
  // call its clock unsynchronized), and waits for its "listening on" line. The
  // port is 0 if it did not come. Its standard output is read only by Stop().
  explicit ServerProcess(const std::vector<std::string>& args, bool trustLocalClock = true);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const;

  // Sends the signal and waits (bounded) for the end; returns the exit code,
  // or -1 when it did not exit normally in time. The standard output read so
  // far (the request log) is then in log().
  int Stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& log() const { return out_; }

 private:
  void ReadAvailable(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string out_;
};
