// pass_socket: starts a program the way systemd starts a socket-activated
// service: descriptors from 3 on, LISTEN_FDS their count, LISTEN_PID the
// program's own (this process execs it, so the pid stays).
//
//   pass_socket [--pid PID] KIND... -- PROGRAM [ARGS...]
//
// KIND, one descriptor each, in order:
//   tcp         a listening TCP socket on 127.0.0.1, a free port
//   tcp6        a listening TCP socket on [::1], a free port
//   udp         a UDP socket on 127.0.0.1
//   unix        a listening AF_UNIX stream socket (abstract address)
//   unlistened  a TCP socket bound to 127.0.0.1, not listening
//   file        /dev/null
//   closed      no descriptor at all (counted in LISTEN_FDS all the same)
// KIND:same binds the port of the descriptor before it (UDP and TCP on one
// port, as one socket unit's ListenDatagram= and ListenStream= make them);
// KIND=NAME passes NAME in LISTEN_FDNAMES (FileDescriptorName=), the others
// then named "unknown".
// Each descriptor is reported on standard error: "pass_socket: 3 tcp 127.0.0.1:PORT".
// --pid puts PID in LISTEN_PID instead: variables meant for another process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "pass_socket: %s: %s\n", what.c_str(), std::strerror(errno));
  return 125;
}

std::string Address(int fd) {
  sockaddr_storage at{};
  socklen_t size = sizeof at;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = "";
  if (at.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&at);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (at.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&at);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return "local";
}

int PortOf(int fd) {
  sockaddr_storage at{};
  socklen_t size = sizeof at;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) return 0;
  if (at.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
  if (at.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  return 0;
}

// A descriptor of the kind (on port, 0: a free one), or -1 (errno set); -2 for "closed".
int Make(const std::string& kind, int port) {
  if (kind == "closed") return -2;
  if (kind == "file") return open("/dev/null", O_RDWR);
  if (kind == "unix") {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // Abstract and unique: a leading NUL, then this process and the descriptor.
    std::string name = "pass_socket-" + std::to_string(getpid()) + "-" + std::to_string(fd);
    std::memcpy(at.sun_path + 1, name.data(), name.size());
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(fd, 16) != 0) return -1;
    return fd;
  }
  const bool v6 = kind == "tcp6";
  const int type = kind == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  if (kind != "tcp" && kind != "tcp6" && kind != "udp" && kind != "unlistened") {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
  if (fd < 0) return -1;
  int rc;
  if (v6) {
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    at.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  } else {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  if (rc != 0) return -1;
  if ((kind == "tcp" || kind == "tcp6") && listen(fd, 128) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::string pid = std::to_string(getpid());
  if (i + 1 < argc && std::strcmp(argv[i], "--pid") == 0) {
    pid = argv[i + 1];
    i += 2;
  }
  std::vector<std::string> kinds;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) kinds.push_back(argv[i]);
  if (i + 1 >= argc || kinds.empty()) {
    std::fprintf(stderr, "usage: pass_socket [--pid PID] KIND... -- PROGRAM [ARGS...]\n");
    return 125;
  }
  ++i;
  // Made above the target range first, so that no new descriptor lands on a
  // target before its turn.
  std::vector<int> made;
  std::vector<std::string> names;
  bool named = false;
  for (std::string& kind : kinds) {
    std::string name = "unknown";
    if (auto at = kind.find('='); at != std::string::npos) {
      name = kind.substr(at + 1);
      kind.resize(at);
      named = true;
    }
    names.push_back(name);
    int port = 0;
    bool same = false;
    if (kind.size() > 5 && kind.compare(kind.size() - 5, 5, ":same") == 0) {
      kind.resize(kind.size() - 5);
      same = !made.empty() && made.back() >= 0;
      if (same) port = PortOf(made.back());
    }
    int fd = Make(kind, port);
    // The free port the one before got may be taken for this kind (UDP free,
    // TCP not): both again on another port.
    for (int tries = 0; same && fd == -1 && errno == EADDRINUSE && tries < 50; ++tries) {
      int before = Make(kinds[made.size() - 1], 0);
      if (before < 0) break;
      int high = fcntl(before, F_DUPFD, 100);
      close(before);
      if (high < 0) return Fail("fcntl");
      close(made.back());
      made.back() = high;
      fd = Make(kind, PortOf(high));
    }
    if (fd == -1) return Fail("cannot make a " + kind + " descriptor");
    if (fd >= 0) {
      int high = fcntl(fd, F_DUPFD, 100);
      if (high < 0) return Fail("fcntl");
      close(fd);
      fd = high;
    }
    made.push_back(fd);
  }
  for (std::size_t k = 0; k < made.size(); ++k) {
    const int target = 3 + static_cast<int>(k);
    if (made[k] < 0) {
      close(target);
      std::fprintf(stderr, "pass_socket: %d closed\n", target);
      continue;
    }
    if (dup2(made[k], target) < 0) return Fail("dup2");
    close(made[k]);
    std::fprintf(stderr, "pass_socket: %d %s %s\n", target, kinds[k].c_str(), Address(target).c_str());
  }
  setenv("LISTEN_FDS", std::to_string(made.size()).c_str(), 1);
  setenv("LISTEN_PID", pid.c_str(), 1);
  if (named) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ":") + name;
    setenv("LISTEN_FDNAMES", joined.c_str(), 1);
  } else {
    unsetenv("LISTEN_FDNAMES");
  }
  execvp(argv[i], argv + i);
  return Fail(std::string("cannot run ") + argv[i]);
}
