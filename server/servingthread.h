// What the parts of the connection layer share: the stream types, what every
// connection of the server reads (limits, answerer, log, admission, TLS), and
// one serving thread with its event loop and the connections it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "admission.h"
#include "requestlog.h"
#include "responder.h"
#include "serveroptions.h"

namespace boost::asio::ssl {
class context;
}

// Each connection lives on one thread's event loop: its sockets and timers name
// that loop's executor type, not the type-erased any_io_executor every
// operation would otherwise copy.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::ip::tcp::socket::rebind_executor<Executor>::other;
using PlainStream = boost::beast::basic_stream<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// The first read of a request or of a TLS handshake: small, since a TLS
// connection keeps what it reads into while it waits.
constexpr std::size_t FirstReadBytes = 1024;

// What every connection of the server reads.
struct ConnectionShared {
  ConnectionShared(const ConnectionLimits& l, Responder& r, RequestLog& log)
      : limits(l), responder(r), counters(r.counters()), log(log), admission(l, r.counters()) {}
  const ConnectionLimits limits;
  Responder& responder;
  ServiceCounters& counters;
  RequestLog& log;
  Admission admission;
  boost::asio::ssl::context* tls = nullptr;  // none: plain HTTP
  std::atomic<bool> stopping{false};
};

// A session (or a TLS start) as its thread knows it: told when the server stops.
class Tracked {
 public:
  virtual void Stop() = 0;
  Tracked* prev = nullptr;
  Tracked* next = nullptr;

 protected:
  ~Tracked() = default;
};

// One serving thread: its own event loop, its connections and what their
// answers reuse.
struct ServingThread {
  explicit ServingThread(ConnectionShared& s) : shared(s), responder(s.responder.ForThread()) {
    sessions.prev = sessions.next = &sessions;
  }
  void Track(Tracked* t) {
    t->next = &sessions;
    t->prev = sessions.prev;
    sessions.prev->next = t;
    sessions.prev = t;
    const std::size_t now = connections.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now > peakSinceTrim.load(std::memory_order_relaxed)) peakSinceTrim.store(now, std::memory_order_relaxed);
  }
  void Untrack(Tracked* t) {
    t->prev->next = t->next;
    t->next->prev = t->prev;
    connections.fetch_sub(1, std::memory_order_relaxed);
  }
  // Tells each of its connections that the server stops (on its own thread).
  void StopSessions() {
    for (Tracked* s = sessions.next; s != &sessions;) {
      Tracked* next = s->next;  // Stop may end the session
      s->Stop();
      s = next;
    }
  }
  ConnectionShared& shared;
  struct Head : Tracked {
    void Stop() override {}
  } sessions;  // declared before the loop: sessions still pending when it goes untrack themselves
  const std::unique_ptr<ThreadResponder> responder;
  std::string logLine;
  // What its connections use only inside one handler, never across a wait:
  // the answer being made and rendered.
  Response response;
  boost::beast::flat_buffer answer;
  // Read buffers that connections waiting for their next request gave back,
  // for the next connection to read into: an idle connection holds none, and a
  // busy one does not allocate one for each request.
  std::vector<boost::beast::flat_buffer> spareBuffers;
  // Its connections and those handed to it and not yet started: what the
  // listener weighs when it picks a thread for the next one.
  std::atomic<std::size_t> connections{0};
  // The most it has held since memory was last handed back (a guide for when
  // to hand it back again, read on another thread).
  std::atomic<std::size_t> peakSinceTrim{0};
  // Socket records its loop has made for reuse (Listener::HandOff); read and
  // made on its own thread alone.
  std::size_t socketRecords = 0;
  // One thread runs each loop, and each socket is used only from its
  // loop's thread: the reactor's per-socket locks are left out. Posts
  // from other threads (the stop) still take the scheduler's lock.
  boost::asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // Keeps the loop running while it has no connection: the next may be
  // handed to it at any time, until the server stops.
  std::optional<boost::asio::executor_work_guard<Executor>> open{io.get_executor()};
};
