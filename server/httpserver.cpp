#include "httpserver.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "listener.h"
#include "servingthread.h"
#include "tls.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How often the server looks whether to hand freed memory back to the system,
// and how far its connections must have fallen from their peak since the last
// time: by a quarter of it, and by TrimAfterClosing at least (a TLS connection
// holds 75 KiB, so a few hundred matter): a wave of closes, not the coming and
// going of a steady load.
constexpr auto TrimInterval = std::chrono::seconds(1);
constexpr std::size_t TrimAfterClosing = 64;

// Descriptors kept free beside the connections: the log, the listening socket,
// and each thread's event loop (its epoll and wake-up descriptors).
std::size_t SpareDescriptors(std::size_t threads) { return 64 + 4 * threads; }

// One descriptor per connection: allow as many as the hard limit does.
std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

unsigned ThreadCount(const ServerOptions& options) {
  return options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
}

// Never more connections than descriptors: accept() would fail instead of the
// cap closing the extra ones at once.
ConnectionLimits WithinDescriptors(const ServerOptions& options) {
  ConnectionLimits limits = options.limits;
  const std::size_t descriptors = RaiseDescriptorLimit();
  const std::size_t spare = SpareDescriptors(ThreadCount(options));
  if (limits.maxConnections + spare > descriptors)
    limits.maxConnections = descriptors > 2 * spare ? descriptors - spare : spare;
  return limits;
}

}  // namespace

struct HttpServer::State {
  State(const ServerOptions& o, const ConnectionLimits& l, Responder& r, RequestLog& log)
      : options(o), shared(l, r, log) {}
  const ServerOptions& options;
  ConnectionShared shared;  // declared before the threads: their connections use it to the end
  std::shared_ptr<asio::ssl::context> tls;
  std::vector<std::unique_ptr<ServingThread>> threads;
  // On the first thread's loop: declared after the threads, gone before them.
  std::optional<Listener> listener;
  std::optional<asio::signal_set> signals;
  std::optional<asio::steady_timer> trim;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t threadsEnded = 0;
  std::optional<std::chrono::steady_clock::time_point> endBy;

  void BeginStop();
  void TrimLater();
};

void HttpServer::State::BeginStop() {
  if (shared.stopping.exchange(true)) return;
  asio::post(threads.front()->io, [this] { listener->Stop(); });
  for (auto& t : threads) {
    asio::post(t->io, [t = t.get()] {
      t->open.reset();
      t->StopSessions();
    });
  }
  if (trim) trim->cancel();
  {
    std::lock_guard lock(mutex);
    endBy = std::chrono::steady_clock::now() + options.shutdownGrace;
  }
  changed.notify_all();
}

// glibc keeps what closed connections freed (TLS state most of all); once the
// connections have fallen far enough from their peak since the last time, the
// free pages among it are handed back (malloc_trim goes through every
// thread's arena, whichever thread calls it). A page that still holds a live
// allocation (another connection's) stays; Asio's socket records, which it
// keeps for reuse, are made in blocks (listener.cpp) so that they hold few.
void HttpServer::State::TrimLater() {
  trim->expires_after(TrimInterval);
  trim->async_wait([this](error_code ec) {
    if (ec) return;
    std::size_t peaks = 0, fallen = 0;
    for (auto& t : threads) {
      const std::size_t peak = t->peakSinceTrim.load(std::memory_order_relaxed);
      const std::size_t now = t->connections.load(std::memory_order_relaxed);
      peaks += peak;
      fallen += peak > now ? peak - now : 0;
    }
    if (fallen >= TrimAfterClosing && fallen * 4 >= peaks) {
      for (auto& t : threads) t->peakSinceTrim.store(t->connections.load(std::memory_order_relaxed));
      malloc_trim(0);
    }
    TrimLater();
  });
}

HttpServer::HttpServer(const ServerOptions& options, Responder& responder, RequestLog& log)
    : state_(std::make_unique<State>(options, WithinDescriptors(options), responder, log)) {
  State& s = *state_;
  const unsigned threads = ThreadCount(options);

  if (!options.tlsCert.empty()) {
    s.tls = MakeTlsContext(options);
    s.shared.tls = s.tls.get();
  }

  for (unsigned i = 0; i < threads; ++i) s.threads.push_back(std::make_unique<ServingThread>(s.shared));
  ServingThread& home = *s.threads.front();
  s.listener.emplace(options, s.shared, s.threads);
  // Taken from now on, so that a stop signal right after the start still ends cleanly.
  s.signals.emplace(home.io, SIGINT, SIGTERM);
  s.signals->async_wait([&s](error_code ec, int) {
    if (!ec) s.BeginStop();
  });
  s.trim.emplace(home.io);
}

HttpServer::~HttpServer() = default;

std::string HttpServer::address() const { return EndpointText(state_->listener->bound()); }

void HttpServer::Run() {
  State& s = *state_;
  s.listener->Start();
  s.TrimLater();
  std::vector<std::thread> running;
  for (auto& t : s.threads)
    running.emplace_back([&s, t = t.get()] {
      t->io.run();
      std::lock_guard lock(s.mutex);
      ++s.threadsEnded;
      s.changed.notify_all();
    });
  {
    // Until every thread has run out of work after a stop, or the grace ends.
    std::unique_lock lock(s.mutex);
    for (;;) {
      if (s.threadsEnded == s.threads.size()) break;
      if (s.endBy) {
        if (s.changed.wait_until(lock, *s.endBy) == std::cv_status::timeout) break;
      } else {
        s.changed.wait(lock);
      }
    }
  }
  for (auto& t : s.threads) t->io.stop();
  for (auto& t : running) t.join();
}
