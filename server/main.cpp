// timesync-server: answers /do.asp with the current time and /soft/002.htm with
// the product page.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>

#include "timeanswer.h"
#include "httpserver.h"
#include "requestlog.h"
#include "roughtimekey.h"
#include "roughtimeserver.h"
#include "service.h"
#include "serveroptions.h"

namespace {

// A line for standard output outside the request log, given at most a moment
// when the reader is not reading.
void SayLine(const std::string& line) {
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&p, 1, 1000) > 0) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)n;
  }
}

// A descriptor 0, 1 or 2 that the caller closed would go to the first socket
// opened, and the request log with it: each is held by /dev/null instead.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int held = open("/dev/null", O_RDWR);
      if (held >= 0 && held != fd) {
        dup2(held, fd);
        close(held);
      }
    }
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  ServerOptions options;
  AnswerTail tail;
  std::optional<roughtimekey::Delegator> delegator;
  try {
    options = ParseServerOptions(args);
    if (options.help) {
      std::cout << options.usage;
      return 0;
    }
    if (options.roughtime.printPublicKey) {
      roughtimekey::Ed25519Key key = roughtimekey::LoadLongTermKey(options.roughtime.keyFile);
      std::cout << roughtime::EncodeBase64(key.publicKey()) << "\n";
      return 0;
    }
    TakePassedSocket(options);
    UseTimeZone(options.zone);
    tail = MakeAnswerTail(options);
    // Read once, before anything is served; a key that cannot be used is a start error.
    if (options.roughtime.enabled()) delegator.emplace(roughtimekey::LoadLongTermKey(options.roughtime.keyFile));
  } catch (const OptionError& e) {
    std::cerr << "timesync-server: " << e.what() << "\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing here is reopened or reread on SIGHUP; a hangup of the terminal
  // that started the server does not end it.
  std::signal(SIGHUP, SIG_IGN);

  RequestLog log(STDOUT_FILENO, options.logQueue);
  Service service(options, tail);
  service.CountLogDropsWith([&log] { return log.dropped(); });
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<RoughtimeServer> roughtimeServer;
  try {
    server = std::make_unique<HttpServer>(options, service, log);
    if (delegator)
      roughtimeServer = std::make_unique<RoughtimeServer>(options, *delegator, service.counters().roughtime);
  } catch (const OptionError& e) {
    std::cerr << "timesync-server: " << e.what() << "\n";
    return 2;
  }
  if (roughtimeServer) SayLine("roughtime on " + roughtimeServer->address() + " (UDP and TCP)\n");
  SayLine("listening on " + server->address() + "\n");
  log.Start();
  if (roughtimeServer) roughtimeServer->Start();
  server->Run();
  // Roughtime ends with the HTTP side: at the stop signal, once its answers are out.
  roughtimeServer.reset();
  server.reset();
  log.Stop();
  SayLine("stopped\n");
  return 0;
}
