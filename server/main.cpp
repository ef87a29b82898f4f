// timesync-server: answers /do.asp with the current time and /soft/002.htm with
// the product page.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

#include <httplib.h>

#include "answer.h"
#include "growingpool.h"
#include "productpage.h"
#include "serveroptions.h"

namespace {

constexpr const char* AnswerPath = "/do.asp";
constexpr const char* ProductPagePath = "/soft/002.htm";

// Limits for one connection. Debian ships httplib as a compiled library, so its
// CPPHTTPLIB_* limits are fixed there: 8 KiB for the request line (longer: 414)
// and for each header line (longer: 400). The header count and total size are
// checked here.
constexpr std::size_t MaxHeaderCount = 100;
constexpr std::size_t MaxHeaderBytes = 16 * 1024;
constexpr std::size_t MaxRequestBody = 8192;
constexpr time_t ReadTimeoutSeconds = 5;       // a request that stalls half-way
constexpr time_t WriteTimeoutSeconds = 5;      // a client that stops reading
constexpr time_t KeepAliveTimeoutSeconds = 5;  // a connection that sends nothing
constexpr std::size_t KeepAliveMaxRequests = 10000;

// One thread per open connection (see growingpool.h).
constexpr std::size_t MaxConnectionThreads = 2048;  // connections beyond it wait for a free thread
constexpr std::size_t ReserveThreads = 16;
constexpr std::chrono::seconds ParkedThreadLifetime{30};

// After a stop signal, connections still open (idle keep-alive ones wait up to
// KeepAliveTimeoutSeconds) get this long before the process ends regardless.
constexpr auto StopGrace = std::chrono::milliseconds(500);

std::mutex log_mutex;

void LogLine(const std::string& line) {
  std::lock_guard lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string ClientOf(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos)
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

struct Service {
  ServerOptions options;
  AnswerTail tail;
  const char* content_type;

  httplib::Server::HandlerResponse Answer(const httplib::Request& req, httplib::Response& res) const {
    auto now = std::chrono::system_clock::now();
    res.set_header("Date", HttpDate(now));
    res.set_header("Server", "timesync-server");
    std::size_t header_bytes = 0;
    for (const auto& [name, value] : req.headers) header_bytes += name.size() + value.size() + 4;
    if (req.headers.size() > MaxHeaderCount || header_bytes > MaxHeaderBytes) {
      res.status = 431;
      res.set_header("Connection", "close");
      res.set_content("431 Request Header Fields Too Large\n", "text/plain; charset=UTF-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool known = req.path == AnswerPath || req.path == ProductPagePath;
    if (!known) {
      res.status = 404;
      res.set_content("404 Not Found\n", "text/plain; charset=UTF-8");
    } else if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("405 Method Not Allowed\n", "text/plain; charset=UTF-8");
    } else if (req.path == AnswerPath) {
      res.status = 200;
      res.set_header("Cache-Control", "no-store, no-cache");
      res.set_header("Pragma", "no-cache");
      res.set_header("Expires", "0");
      res.set_content(AnswerText(now + options.shift, options.milliseconds, tail), content_type);
    } else {
      res.status = 200;
      res.set_content(ProductPageHtml.data(), ProductPageHtml.size(), "text/html; charset=UTF-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  }
};

// One descriptor per connection: allow as many as the hard limit does.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int Run(const ServerOptions& options, const AnswerTail& tail) {
  RaiseDescriptorLimit();
  Service service{options, tail,
                  options.charset == AnswerCharset::Gbk ? "text/plain; charset=GBK" : "text/plain; charset=UTF-8"};

  // SIGINT and SIGTERM are taken by one thread that stops the server; every
  // other thread (started after this) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.new_task_queue = [] {
    return new GrowingThreadPool(MaxConnectionThreads, ReserveThreads, ParkedThreadLifetime);
  };
  server.set_read_timeout(ReadTimeoutSeconds, 0);
  server.set_write_timeout(WriteTimeoutSeconds, 0);
  server.set_keep_alive_timeout(KeepAliveTimeoutSeconds);
  server.set_keep_alive_max_count(KeepAliveMaxRequests);
  server.set_payload_max_length(MaxRequestBody);
  server.set_tcp_nodelay(true);

  int listen_socket = -1;
  server.set_socket_options([&listen_socket](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // not SO_REUSEPORT: a busy port must fail
    listen_socket = sock;
  });
  server.set_pre_routing_handler(
      [&service](const httplib::Request& req, httplib::Response& res) { return service.Answer(req, res); });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    LogLine(ClientOf(req) + " \"" + req.method + " " + req.path + "\" " + std::to_string(res.status) + "\n");
  });

  int port = options.port;
  errno = 0;
  bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                         : server.bind_to_port(options.host, port);
  if (!bound) {
    int error = errno;
    std::cerr << "timesync-server: cannot listen on " << HostPort(options.host, options.port) << ": "
              << (error == EADDRINUSE ? "address already in use"
                  : error != 0        ? std::strerror(error)
                                      : "address not available")
              << "\n";
    return 2;
  }
  // httplib listens with a backlog of 5; many clients connecting at once need more.
  if (listen_socket >= 0) ::listen(listen_socket, SOMAXCONN);

  std::thread([&server, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    std::this_thread::sleep_for(StopGrace);
    // Still here: the pool waits for open connections; end without them.
    LogLine("stopped\n");
    std::_Exit(0);
  }).detach();

  LogLine("listening on " + HostPort(options.host, port) + "\n");
  if (!server.listen_after_bind()) {
    std::cerr << "timesync-server: the server stopped with an error\n";
    return 1;
  }
  LogLine("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ServerOptions options;
  AnswerTail tail;
  try {
    options = ParseServerOptions(args);
    if (options.help) {
      std::cout << ServerUsage("timesync-server");
      return 0;
    }
    UseTimeZone(options.zone);
    tail = MakeAnswerTail(options);
  } catch (const OptionError& e) {
    std::cerr << "timesync-server: " << e.what() << "\n";
    return 2;
  }
  return Run(options, tail);
}
