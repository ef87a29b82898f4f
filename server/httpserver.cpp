#include "httpserver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t LoggedTargetBytes = 256;
constexpr std::size_t LoggedMethodBytes = 32;
// After an answer that ends the connection, what the client still sends is read
// and dropped this long, so that it sees the answer rather than a reset.
constexpr auto LingerTime = std::chrono::seconds(2);
constexpr std::size_t ScratchBytes = 16384;
// Descriptors kept free beside the connections (listening sockets, the log, ...).
constexpr std::size_t SpareDescriptors = 64;
// After accept() fails for lack of descriptors or memory, the next try waits this.
constexpr auto AcceptRetry = std::chrono::milliseconds(50);

using AddressKey = std::array<unsigned char, 16>;
struct AddressHash {
  std::size_t operator()(const AddressKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

AddressKey KeyOf(const asio::ip::address& a) {
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes() : a.to_v6().to_bytes();
}

std::string EndpointText(const tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

Method MethodOf(http::verb verb) {
  switch (verb) {
    case http::verb::get: return Method::Get;
    case http::verb::head: return Method::Head;
    case http::verb::unknown: return Method::Unknown;
    default: return Method::OtherKnown;
  }
}

}  // namespace

struct HttpServer::State {
  State(const ServerOptions& o, Service& s, RequestLog& l) : options(o), limits(o.limits), service(s), log(l) {}
  const ServerOptions& options;
  ConnectionLimits limits;
  Service& service;
  RequestLog& log;
  std::unique_ptr<ssl::context> tls;
  tcp::endpoint bound;

  std::atomic<std::size_t> open{0};
  std::mutex addresses_mutex;
  std::unordered_map<AddressKey, std::size_t, AddressHash> per_address;

  struct Worker {
    explicit Worker(State& s) : state(s), io(1), acceptor(io), retry(io) {}
    State& state;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    ServiceThreadCache cache;
    std::string log_line;
    std::array<char, ScratchBytes> scratch{};  // bytes read from a socket and parsed (or dropped) at once
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<asio::signal_set> signals;

  void Accept(Worker& w);
  void Admit(Worker& w, tcp::socket socket);
};

namespace {

// A connection's place under the caps; given back when the connection goes.
class Slot {
 public:
  Slot(std::atomic<std::size_t>& open, std::atomic<std::int64_t>& gauge, std::mutex& m,
       std::unordered_map<AddressKey, std::size_t, AddressHash>& map, AddressKey key)
      : open_(open), gauge_(gauge), mutex_(m), map_(map), key_(key) {}
  ~Slot() {
    open_.fetch_sub(1, std::memory_order_relaxed);
    gauge_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    auto it = map_.find(key_);
    if (it != map_.end() && --it->second == 0) map_.erase(it);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::atomic<std::size_t>& open_;
  std::atomic<std::int64_t>& gauge_;
  std::mutex& mutex_;
  std::unordered_map<AddressKey, std::size_t, AddressHash>& map_;
  AddressKey key_;
};

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool Tls = !std::is_same_v<Stream, tcp::socket>;
  using Worker = HttpServer::State::Worker;

 public:
  Session(Worker& worker, std::unique_ptr<Slot> slot, Stream stream, std::string peer)
      : worker_(worker),
        limits_(worker.state.limits),
        slot_(std::move(slot)),
        stream_(std::move(stream)),
        timer_(worker.io),
        buffer_(worker.state.limits.max_header_bytes + ScratchBytes),
        peer_(std::move(peer)) {}

  void Start() {
    if constexpr (Tls) {
      phase_ = Phase::Handshake;
      SetDeadline(SteadyClock::now() + limits_.header_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->NextRequest();
      });
    } else {
      error_code ec;
      stream_.non_blocking(true, ec);
      NextRequest();
    }
  }

 private:
  enum class Phase { Handshake, Idle, Header, Body, Write, Linger };
  enum class Next { Read, Answer, Refused };

  // ---- deadlines: one timer, moved only when a deadline comes earlier ----
  void SetDeadline(SteadyClock::time_point t) {
    deadline_ = t;
    if (timer_armed_ && t >= timer_at_) return;
    timer_armed_ = true;
    timer_at_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = this->shared_from_this(), generation = ++timer_generation_](error_code) {
      self->OnTimer(generation);
    });
  }

  void OnTimer(unsigned generation) {
    if (generation != timer_generation_ || closed_) return;
    timer_armed_ = false;
    if (SteadyClock::now() < deadline_) return SetDeadline(deadline_);
    if (phase_ != Phase::Linger) worker_.state.service.counters().timed_out.fetch_add(1, std::memory_order_relaxed);
    if (phase_ == Phase::Header || phase_ == Phase::Body) {
      // A request begun but not finished in time: told so (408), then closed
      // without waiting for more of it.
      linger_ = false;
      Refuse(408);
      return;
    }
    Close();
  }

  // ---- reading and parsing ----
  void NextRequest() {
    line_done_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    parser_->body_limit(limits_.max_body_bytes);
    parser_->eager(true);
    if (buffer_.size() > 0) {  // the next request came with the last one
      BeginRequest();
      return ParseBuffered();
    }
    phase_ = Phase::Idle;
    SetDeadline(SteadyClock::now() + limits_.idle_timeout);
    ReadMore();
  }

  // From a request's first byte its line and header have header_timeout to arrive.
  void BeginRequest() {
    phase_ = Phase::Header;
    SetDeadline(SteadyClock::now() + limits_.header_timeout);
  }

  void ReadMore() {
    if constexpr (Tls) {
      std::size_t room = buffer_.max_size() - buffer_.size();
      stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(ScratchBytes, room)),
                              [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                if (self->closed_ || self->Answering()) return;
                                if (ec) return self->Close();
                                self->buffer_.commit(n);
                                if (self->phase_ == Phase::Idle) self->BeginRequest();
                                self->ParseBuffered();
                              });
    } else {
      // Wait without a buffer (an idle connection holds none), then read what
      // came into the thread's scratch space.
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
        if (self->closed_ || self->Answering()) return;
        if (ec) return self->Close();
        self->ReadNow();
      });
    }
  }

  // A deadline's 408 is on its way (or the last answer went): a read still
  // pending from before it has nothing more to do.
  bool Answering() const { return phase_ == Phase::Write || phase_ == Phase::Linger; }

  void ReadNow() {
    error_code ec;
    std::size_t n = stream_.read_some(asio::buffer(worker_.scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return ReadMore();
    if (ec || n == 0) return Close();
    if (phase_ == Phase::Idle) BeginRequest();
    const char* data = worker_.scratch.data();
    if (buffer_.size() == 0) {
      std::size_t used = 0;
      Next next = ParseFrom(asio::const_buffer(data, n), used);
      if (next != Next::Refused && used < n) Keep(data + used, n - used);
      return Continue(next);
    }
    Keep(data, n);
    ParseBuffered();
  }

  void Keep(const char* data, std::size_t n) {
    std::size_t room = buffer_.max_size() - buffer_.size();
    n = std::min(n, room);  // never more than the header limit and one read beyond it
    buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::const_buffer(data, n)));
  }

  void ParseBuffered() {
    std::size_t used = 0;
    Next next = ParseFrom(buffer_.data(), used);
    buffer_.consume(used);
    Continue(next);
  }

  void Continue(Next next) {
    if (next == Next::Read) return ReadMore();
    if (next == Next::Answer) return Answer();
  }

  // A request line longer than allowed, seen before the header is complete.
  bool RequestLineTooLong(asio::const_buffer data) const {
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.size() > limits_.max_request_line &&
           text.substr(0, limits_.max_request_line + 2).find('\n') == std::string_view::npos;
  }

  Next ParseFrom(asio::const_buffer data, std::size_t& used) {
    // Empty lines before a request line are passed over (some clients send a
    // CR LF after a body); the request's deadline still runs.
    if (!line_done_) {
      auto* p = static_cast<const char*>(data.data());
      while (used < data.size() && (p[used] == '\r' || p[used] == '\n')) ++used;
    }
    for (;;) {
      asio::const_buffer rest = data + used;
      if (rest.size() == 0) return Next::Read;
      const bool header_was_done = parser_->is_header_done();
      error_code ec;
      std::size_t n = parser_->put(rest, ec);
      used += n;
      if (n > 0) line_done_ = true;  // the parser takes the request line first, on its own
      if (!header_was_done && parser_->is_header_done()) {
        if (int status = CheckHeader()) return Refuse(status);
        if (!parser_->is_done()) {
          // A body has as long again, from the end of the header.
          phase_ = Phase::Body;
          SetDeadline(SteadyClock::now() + limits_.header_timeout);
        }
      }
      if (ec == http::error::need_more) {
        if (!line_done_ && RequestLineTooLong(data + used)) return Refuse(414);
        return Next::Read;
      }
      if (ec == http::error::header_limit) return Refuse(line_done_ ? 431 : 414);
      if (ec == http::error::body_limit) return Refuse(413);
      if (ec) return Refuse(400);
      if (parser_->is_done()) return Next::Answer;
      if (n == 0) return Next::Read;
    }
  }

  int CheckHeader() const {
    const auto& request = parser_->get();
    std::size_t line = request.method_string().size() + 1 + request.target().size() + 9;
    if (line > limits_.max_request_line) return 414;
    std::size_t count = 0;
    for (const auto& field : request) {
      ++count;
      if (field.name_string().size() + 2 + field.value().size() > limits_.max_header_line) return 400;
    }
    if (count > limits_.max_header_count) return 431;
    // Both framings at once: the one request that two servers would read apart.
    if (request.count(http::field::content_length) && request.count(http::field::transfer_encoding)) return 400;
    return 0;
  }

  // ---- answering ----
  void Answer() {
    const auto& request = parser_->get();
    RequestLine line;
    line.method = MethodOf(request.method());
    line.target = std::string_view(request.target().data(), request.target().size());
    ++requests_;
    line.keep_alive = parser_->keep_alive() && requests_ < limits_.max_requests_per_connection;
    out_.clear();
    int status = worker_.state.service.Respond(line, std::chrono::system_clock::now(), worker_.cache, out_);
    close_after_ = !line.keep_alive || status == 400;
    Log(status);
    Write();
  }

  Next Refuse(int status) {
    out_.clear();
    worker_.state.service.RespondError(status, std::chrono::system_clock::now(), worker_.cache, out_);
    worker_.state.service.counters().Count(ServiceCounters::Paths.size() - 1, status);
    close_after_ = true;
    Log(status);
    Write();
    return Next::Refused;
  }

  void Log(int status) {
    std::string& text = worker_.log_line;
    text.clear();
    text += peer_;
    text += " \"";
    if (parser_ && parser_->is_header_done()) {
      const auto& request = parser_->get();
      auto method = request.method_string();
      auto target = request.target();
      AppendEscaped(text, std::string_view(method.data(), method.size()), LoggedMethodBytes);
      text += ' ';
      AppendEscaped(text, std::string_view(target.data(), target.size()), LoggedTargetBytes);
    } else {
      text += '-';
    }
    text += "\" ";
    text += std::to_string(status);
    text += '\n';
    worker_.state.log.Write(text);
  }

  void Write() {
    phase_ = Phase::Write;
    SetDeadline(SteadyClock::now() + limits_.write_timeout);
    asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->Close();
      if (self->close_after_) return self->linger_ ? self->Finish() : self->Close();
      self->NextRequest();
    });
  }

  // ---- ending ----
  void Finish() {
    phase_ = Phase::Linger;
    SetDeadline(SteadyClock::now() + LingerTime);
    if constexpr (Tls) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->Close(); });
    } else {
      error_code ec;
      stream_.shutdown(tcp::socket::shutdown_send, ec);
      Drain();
    }
  }

  void Drain() {
    if constexpr (!Tls) {
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
        if (self->closed_) return;
        if (ec) return self->Close();
        for (;;) {
          std::size_t n = self->stream_.read_some(asio::buffer(self->worker_.scratch), ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) return self->Drain();
          if (ec || n == 0) return self->Close();
        }
      });
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    stream_.lowest_layer().close(ec);
    timer_.cancel();
  }

  Worker& worker_;
  const ConnectionLimits& limits_;
  std::unique_ptr<Slot> slot_;
  Stream stream_;
  asio::steady_timer timer_;
  SteadyClock::time_point deadline_{};
  SteadyClock::time_point timer_at_{};
  unsigned timer_generation_ = 0;
  bool timer_armed_ = false;
  bool closed_ = false;
  bool close_after_ = false;
  bool linger_ = true;     // after a last answer, read what else comes for a moment before closing
  bool line_done_ = false;  // the parser has taken this request's line
  Phase phase_ = Phase::Idle;
  beast::flat_buffer buffer_;  // bytes of an unfinished (or next) request only
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t requests_ = 0;
  std::string out_;
  std::string peer_;
};

}  // namespace

void HttpServer::State::Accept(Worker& w) {
  w.acceptor.async_accept([this, &w](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !w.acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: the pending connection waits in the
      // backlog; try again shortly rather than spin.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        w.retry.expires_after(AcceptRetry);
        w.retry.async_wait([this, &w](error_code e) {
          if (!e) Accept(w);
        });
        return;
      }
      return Accept(w);
    }
    Admit(w, std::move(socket));
    Accept(w);
  });
}

void HttpServer::State::Admit(Worker& w, tcp::socket socket) {
  auto& counters = service.counters();
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  if (open.load(std::memory_order_relaxed) >= limits.max_connections) {
    counters.refused_over_total.fetch_add(1, std::memory_order_relaxed);
    socket.close(ec);
    return;
  }
  AddressKey key = KeyOf(peer.address());
  {
    std::lock_guard lock(addresses_mutex);
    std::size_t& n = per_address[key];
    if (n >= limits.max_connections_per_address) {
      counters.refused_per_address.fetch_add(1, std::memory_order_relaxed);
      socket.close(ec);
      return;
    }
    ++n;
  }
  open.fetch_add(1, std::memory_order_relaxed);
  counters.open_connections.fetch_add(1, std::memory_order_relaxed);
  auto slot = std::make_unique<Slot>(open, counters.open_connections, addresses_mutex, per_address, key);
  socket.set_option(tcp::no_delay(true), ec);
  std::string text = EndpointText(peer);
  if (tls) {
    std::make_shared<Session<ssl::stream<tcp::socket>>>(w, std::move(slot),
                                                        ssl::stream<tcp::socket>(std::move(socket), *tls),
                                                        std::move(text))
        ->Start();
  } else {
    std::make_shared<Session<tcp::socket>>(w, std::move(slot), std::move(socket), std::move(text))->Start();
  }
}

namespace {

std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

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

void Listen(tcp::acceptor& acceptor, const tcp::endpoint& at, bool shared_port) {
  acceptor.open(at.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
  if (shared_port) {
    int yes = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0)
      throw boost::system::system_error(error_code(errno, boost::system::system_category()));
  }
  acceptor.bind(at);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

}  // namespace

HttpServer::HttpServer(const ServerOptions& options, Service& service, RequestLog& log)
    : state_(std::make_unique<State>(options, service, log)) {
  State& s = *state_;
  const std::size_t descriptors = RaiseDescriptorLimit();
  // Never more connections than descriptors: accept() would fail instead of
  // the cap closing the extra ones at once.
  if (s.limits.max_connections + SpareDescriptors > descriptors)
    s.limits.max_connections = descriptors > 2 * SpareDescriptors ? descriptors - SpareDescriptors : SpareDescriptors;

  if (!options.tls_cert.empty()) {
    try {
      s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      s.tls->use_certificate_chain_file(options.tls_cert);
      s.tls->use_private_key_file(options.tls_key, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      throw OptionError("cannot use --tls-cert " + options.tls_cert + " and --tls-key " + options.tls_key + ": " +
                        e.code().message());
    }
  }

  const std::string where = HostPort(options.host, options.port);
  error_code ec;
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  auto found = resolver.resolve(options.host, std::to_string(options.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) throw OptionError("cannot listen on " + where + ": address not available");
  tcp::endpoint at = found.begin()->endpoint();

  // The threads share the port (SO_REUSEPORT); a first socket without it finds
  // out whether anyone else holds the port, which then must fail.
  try {
    tcp::acceptor probe(resolving);
    Listen(probe, at, false);
    at.port(probe.local_endpoint().port());
  } catch (const boost::system::system_error& e) {
    throw OptionError("cannot listen on " + where + ": " +
                      (e.code() == asio::error::address_in_use ? std::string("address already in use")
                                                               : e.code().message()));
  }

  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    auto w = std::make_unique<State::Worker>(s);
    try {
      Listen(w->acceptor, at, true);
    } catch (const boost::system::system_error& e) {
      throw OptionError("cannot listen on " + where + ": " +
                        (e.code() == asio::error::address_in_use ? std::string("address already in use")
                                                                 : e.code().message()));
    }
    s.workers.push_back(std::move(w));
  }
  s.bound = s.workers.front()->acceptor.local_endpoint();
  // Taken from now on, so that a stop signal right after the start still ends cleanly.
  s.signals.emplace(s.workers.front()->io, SIGINT, SIGTERM);
  s.signals->async_wait([&s](error_code ec, int) {
    if (ec) return;
    for (auto& w : s.workers) w->io.stop();
  });
}

HttpServer::~HttpServer() = default;

std::string HttpServer::address() const { return EndpointText(state_->bound); }

void HttpServer::Run() {
  State& s = *state_;
  for (auto& w : s.workers) s.Accept(*w);
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < s.workers.size(); ++i) others.emplace_back([w = s.workers[i].get()] { w->io.run(); });
  s.workers.front()->io.run();
  for (auto& w : s.workers) w->io.stop();
  for (auto& t : others) t.join();
}
