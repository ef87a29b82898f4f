#include "httpserver.h"

#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "admission.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Each connection lives on one thread's event loop: its sockets and timers name
// that loop's executor type, not the type-erased any_io_executor every
// operation would otherwise copy.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using PlainStream = beast::basic_stream<tcp, Executor>;
using TlsStream = beast::ssl_stream<PlainStream>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;

namespace {

constexpr std::size_t LoggedTargetBytes = 256;
constexpr std::size_t LoggedMethodBytes = 32;
// After an answer that ends the connection, what the client still sends is read
// and dropped this long, so that it sees the answer rather than a reset.
constexpr auto LingerTime = std::chrono::seconds(2);
// The first read of a request: small, since an idle connection keeps what it reads into.
constexpr std::size_t FirstReadBytes = 1024;
// As the server stops, a TLS client just past its handshake has this long (or
// its idle timeout, if shorter) for its first request to begin: it may be on
// its way, but a client that sends nothing must not hold the stop.
constexpr auto StopFirstRequestWait = std::chrono::milliseconds(2000);
// A chunk's size line with its extensions. Nothing here reads extensions; the
// limit keeps a line that never ends from being buffered without end.
constexpr std::size_t MaxChunkExtensionBytes = 4096;
// What a connection may buffer beyond its header limit: a chunk line and the
// bytes read with it. A line that does not fit fails the read (never dropped bytes).
constexpr std::size_t BufferSlack = 2 * MaxChunkExtensionBytes;
// Connections accepted at most in one pass of the listening thread's loop.
constexpr int AcceptBatch = 64;
// After accept() fails for lack of descriptors or memory, the next try waits this.
constexpr auto AcceptRetry = std::chrono::milliseconds(50);
// How often freed connection memory is handed back to the system after closes.
constexpr auto TrimInterval = std::chrono::seconds(2);

// Descriptors kept free beside the connections: the log, the listening socket,
// and each thread's event loop (its epoll and wake-up descriptors).
std::size_t SpareDescriptors(std::size_t threads) { return 64 + 4 * threads; }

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

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What stands between the brackets of an IP-literal: an IPv6 address, or
// IPvFuture ("v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )). Never empty.
bool IsIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    for (char c : inside.substr(dot + 1))
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~!$&'()*+,;=:").find(c) == std::string_view::npos)
        return false;
    return true;
  }
  if (inside.empty() || inside.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN] = {};
  inside.copy(text, inside.size());
  in6_addr address{};
  return inet_pton(AF_INET6, text, &address) == 1;
}

// uri-host [ ":" port ], the host a reg-name or an IP literal; empty is allowed
// (a target without an authority).
bool IsValidHost(std::string_view host) {
  std::size_t end = host.size();
  if (!host.empty() && host.front() == '[') {
    end = host.find(']');
    if (end == std::string_view::npos || !IsIpLiteral(host.substr(1, end - 1))) return false;
    ++end;
  } else {
    end = host.find(':');
    if (end == std::string_view::npos) end = host.size();
    for (char c : host.substr(0, end))
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos)
        return false;
  }
  if (end == host.size()) return true;
  if (host[end] != ':') return false;
  for (char c : host.substr(end + 1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A target in absolute form ("http://host/do.asp", either scheme in any case)
// names its host in place of Host: that authority must be a host, not empty,
// without userinfo. Any other target has none to check.
bool IsValidTargetAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return !authority.empty() && authority.find('@') == std::string_view::npos && authority.front() != ':' &&
           IsValidHost(authority);
  }
  return true;
}

// A session (or a TLS start) as its thread knows it: told when the server stops.
class Tracked {
 public:
  virtual void Stop() = 0;
  Tracked* prev = nullptr;
  Tracked* next = nullptr;

 protected:
  ~Tracked() = default;
};

// Refuses a chunk whose size line carries more extension bytes than allowed.
struct ChunkExtensionLimit {
  void operator()(std::uint64_t, beast::string_view extensions, error_code& ec) const {
    if (extensions.size() > MaxChunkExtensionBytes) ec = http::error::bad_chunk_extension;
  }
};

// Beast's request parser, with what it leaves to its user at each field line:
// obs-fold is refused (Beast would join the lines, and a reader in front that
// does not would frame the request otherwise), and trailer fields count
// against what the header left of the header's byte limit.
class RequestParser : public http::request_parser<http::string_body> {
 public:
  // Set when the header is read: the bytes a trailer section may still take.
  std::size_t trailerRoom = 0;

 private:
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    // The name points into the bytes read, and a field is only parsed once
    // its whole section, up to the empty line, is among them: its line ends
    // at a line feed before that, and one byte after it is still there.
    const char* end = nameString.data() + nameString.size();
    while (*end != '\n') ++end;
    if (end[1] == ' ' || end[1] == '\t') {
      ec = http::error::bad_value;
      return;
    }
    if (is_header_done()) {
      // This line and the empty line that ends the trailer section.
      const std::size_t bytes = static_cast<std::size_t>(end + 1 - nameString.data()) + 2;
      if (bytes > trailerRoom) {
        ec = http::error::header_limit;
        return;
      }
      trailerRoom -= bytes - 2;
    }
    get().insert(name, nameString, value);
  }
};

}  // namespace

struct HttpServer::State {
  State(const ServerOptions& o, const ConnectionLimits& l, Service& s, RequestLog& r)
      : options(o), limits(l), service(s), log(r), admission(l, s.counters()) {}
  const ServerOptions& options;
  ConnectionLimits limits;
  Service& service;
  RequestLog& log;
  Admission admission;
  std::unique_ptr<ssl::context> tls;
  tcp::endpoint bound;
  std::atomic<bool> stopping{false};

  // One serving thread: its own event loop, its connections and what their
  // answers reuse.
  struct Thread {
    explicit Thread(State& s) : state(s) { sessions.prev = sessions.next = &sessions; }
    void Track(Tracked* t) {
      t->next = &sessions;
      t->prev = sessions.prev;
      sessions.prev->next = t;
      sessions.prev = t;
      connections.fetch_add(1, std::memory_order_relaxed);
    }
    void Untrack(Tracked* t) {
      t->prev->next = t->next;
      t->next->prev = t->prev;
      connections.fetch_sub(1, std::memory_order_relaxed);
    }
    State& state;
    struct Head : Tracked {
      void Stop() override {}
    } sessions;  // declared before the loop: sessions still pending when it goes untrack themselves
    ServiceThreadCache cache;
    std::string logLine;
    const http::response<http::empty_body> continueAnswer{http::status::continue_, 11};
    // Its connections and those handed to it and not yet started: what the
    // listener weighs when it picks a thread for the next one.
    std::atomic<std::size_t> connections{0};
    // One thread runs each loop, and each socket is used only from its
    // loop's thread: the reactor's per-socket locks are left out. Posts
    // from other threads (the stop) still take the scheduler's lock.
    asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    // Keeps the loop running while it has no connection: the next may be
    // handed to it at any time, until the server stops.
    std::optional<asio::executor_work_guard<Executor>> open{io.get_executor()};
  };
  std::vector<std::unique_ptr<Thread>> threads;
  // One listening socket, accepted from on the first thread only. Each new
  // connection goes to the thread with the fewest: threads that each accepted
  // for themselves would split them as the kernel's wake-ups fall, and the
  // busier thread's clients would wait longer.
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v4();  // the listening socket's, and so every connection's
  std::optional<Timer> retry;
  std::optional<asio::signal_set> signals;
  std::optional<asio::steady_timer> trim;
  std::uint64_t releasedAtTrim = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t threadsEnded = 0;
  std::optional<std::chrono::steady_clock::time_point> endBy;

  void Accept();
  Thread& LeastBusy();
  void HandOff(Thread& to, int fd);
  void Admit(Thread& t, Socket socket);
  void BeginStop();
  void TrimLater();
};

namespace {

using Thread = HttpServer::State::Thread;

template <class Stream>
class Session : public Tracked, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool Tls = !std::is_same_v<Stream, PlainStream>;

 public:
  Session(Thread& thread, Admission::Ticket ticket, Admission::TlsPlace tlsPlace, Stream&& stream,
          beast::flat_buffer&& buffer, std::string peer)
      : thread_(thread),
        limits_(thread.state.limits),
        ticket_(std::move(ticket)),
        tlsPlace_(std::move(tlsPlace)),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        deadline_(thread.io.get_executor()),
        peer_(std::move(peer)) {
    buffer_.max_size(limits_.maxHeaderBytes + BufferSlack);
    thread_.Track(this);
  }
  ~Session() { thread_.Untrack(this); }

  void Start() {
    if constexpr (Tls) {
      // The bytes that started the handshake were read before the TLS state was
      // made. (The default argument: Beast 1.81 checks a buffered handshake's
      // handler against the unbuffered signature.)
      Lowest().expires_after(limits_.headerTimeout);
      stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](error_code ec, std::size_t used = 0) {
                                if (ec) return self->Close(ec);
                                self->buffer_.consume(used);
                                self->ReadRequest();
                              });
    } else {
      ReadRequest();
    }
  }

  // The server stops: a connection waiting for its next request, with none of
  // it arrived, is closed now; one inside a request gets its answer (with
  // "Connection: close"), and so does a TLS client inside its handshake, or
  // just past it when its first request begins soon (StopFirstRequestWait).
  void Stop() override {
    if (!waitingForRequest_ || !NothingArrived()) return;
    if (Tls && requests_ == 0) return CloseUnlessARequestBegins();
    Lowest().close();
  }

 private:
  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }

  // No byte of a next request is at the socket, nor (TLS) part of a record read.
  bool NothingArrived() {
    error_code ec;
    if (Lowest().socket().available(ec) > 0) return false;
    if constexpr (Tls) return SSL_has_pending(stream_.native_handle()) == 0;
    return true;
  }
  Service& service() { return thread_.state.service; }
  bool Stopping() const { return thread_.state.stopping.load(std::memory_order_relaxed); }

  // A TLS client just past its handshake as the server stops: closed unless a
  // request has begun within StopFirstRequestWait. The request's own deadline
  // (StartDeadline) replaces this wait once its first bytes have come.
  void CloseUnlessARequestBegins() {
    deadline_.expires_after(std::min<std::chrono::milliseconds>(limits_.idleTimeout, StopFirstRequestWait));
    deadline_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->deadline_.expiry() > Timer::clock_type::now()) return;
      if (self->waitingForRequest_ && self->NothingArrived()) self->Lowest().close();
    });
  }

  // ---- reading a request ----
  void ReadRequest() {
    NewParser();
    if (DropEmptyLines()) return ReadHeader();
    // As the server stops, a connection goes on only for a request under way:
    // one whose bytes have arrived, or the first of a TLS client that has just
    // made its handshake.
    if (Stopping() && !(Tls && requests_ == 0) && NothingArrived()) return Close({});
    // Until its first byte a connection has the idle deadline; from then on the request's own.
    Lowest().expires_after(limits_.idleTimeout);
    WaitForRequest();
    if (Stopping() && Tls && requests_ == 0) CloseUnlessARequestBegins();
  }

  void NewParser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser_->body_limit(limits_.maxBodyBytes);
    parser_->on_chunk_header(chunkLimit_);
  }

  // Empty lines before a request line are passed over (some clients send a
  // CR LF after a body); true when bytes of a request are buffered.
  bool DropEmptyLines() {
    auto data = buffer_.data();
    auto* p = static_cast<const char*>(data.data());
    std::size_t n = 0;
    while (n < data.size() && (p[n] == '\r' || p[n] == '\n')) ++n;
    buffer_.consume(n);
    return buffer_.size() > 0;
  }

  void WaitForRequest() {
    waitingForRequest_ = true;
    stream_.async_read_some(buffer_.prepare(FirstReadBytes),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->waitingForRequest_ = false;
                              if (ec) return self->Close(ec);
                              self->buffer_.commit(n);
                              if (self->DropEmptyLines()) return self->ReadHeader();
                              self->WaitForRequest();
                            });
  }

  // A request's line and header must come within the header deadline from its
  // first byte, and its body within as long again. Beast's own stream deadline
  // closes the socket when it ends, which would leave no way to send the 408:
  // the request's deadline cancels the read instead, and the 408 follows.
  void StartDeadline() {
    Lowest().expires_never();
    timedOut_ = false;
    deadline_.expires_after(limits_.headerTimeout);
    deadline_.async_wait([self = this->shared_from_this()](error_code ec) {
      // A wait that fired just as its read ended may still run after the read's
      // handler disarmed the deadline (expiry set to never): it then stands for
      // nothing, and must not cancel what follows.
      if (ec || self->deadline_.expiry() > Timer::clock_type::now()) return;
      self->timedOut_ = true;
      self->Lowest().cancel();
    });
  }

  void ReadHeader() {
    // A header already in hand is parsed without waiting for the peer: no
    // deadline is needed for it (the common case, a request in one packet).
    if (HeaderBuffered()) {
      Lowest().expires_never();
      timedOut_ = false;
    } else {
      StartDeadline();
    }
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t used) {
      self->deadline_.expires_at(Timer::time_point::max());
      if (ec) return self->ReadFailed(ec);
      if (int status = self->CheckHeader()) return self->Refuse(status);
      // Beast counts its header limit from where its parsing resumed (after the
      // request line when that came first): the exact count is the bytes it used.
      if (used > self->limits_.maxHeaderBytes) return self->Refuse(431);
      self->parser_->trailerRoom = self->limits_.maxHeaderBytes - used;
      if (self->parser_->is_done()) return self->Answer();
      self->ExpectBody();
    });
  }

  // The blank line that ends a header is among the bytes read: the parser
  // finishes (or refuses) the header from them alone.
  bool HeaderBuffered() const {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find("\r\n\r\n") != std::string_view::npos;
  }

  void ExpectBody() {
    const auto& request = parser_->get();
    auto expect = request.find(http::field::expect);
    if (expect == request.end() || request.version() < 11) return ReadBody();
    if (!beast::iequals(TrimSpace(View(expect->value())), "100-continue")) return Refuse(417);
    Lowest().expires_after(limits_.writeTimeout);
    http::async_write(stream_, thread_.continueAnswer, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close(ec);
      self->ReadBody();
    });
  }

  void ReadBody() {
    StartDeadline();
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->deadline_.expires_at(Timer::time_point::max());
      if (ec) return self->ReadFailed(ec);
      if (int status = self->parser_->chunked() ? self->CheckTrailer() : 0) return self->Refuse(status);
      self->Answer();
    });
  }

  void ReadFailed(error_code ec) {
    if (timedOut_) {
      service().counters().timedOut.fetch_add(1, std::memory_order_relaxed);
      // Told so, then closed without waiting for more of it.
      return Refuse(408, false);
    }
    if (ec == http::error::header_limit) return Refuse(RequestLineUnfinished() ? 414 : 431);
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return Close({});
    if (ec == http::error::bad_version) {
      const int status = OtherVersion();
      if (status < 0) return;  // read again as HTTP/1.1
      if (status > 0) return Refuse(status);
    }
    // Anything else Beast's parser found (bad syntax, bad framing, a chunk line
    // longer than the buffer) is a request that cannot be read.
    if (ec.category() == error_code(http::error::header_limit).category() || ec == http::error::buffer_overflow) return Refuse(400);
    Close(ec);
  }

  // Beast reads HTTP/1.0 and 1.1 only. A later HTTP/1 minor version is read as
  // 1.1, the highest this server speaks: the request line, still unparsed in
  // the buffer, is given that version and read again. Another major version is
  // 505. 0: the request line is bad in itself.
  int OtherVersion() {
    auto data = buffer_.data();
    char* line = static_cast<char*>(data.data());
    std::string_view text(line, data.size());
    const std::size_t target = text.find(' ');
    const std::size_t version = target == std::string_view::npos ? target : text.find(' ', target + 1);
    if (version == std::string_view::npos || text.size() < version + 9) return 0;
    std::string_view token = text.substr(version + 1, 8);
    const bool digits = token.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(token[5])) &&
                        token[6] == '.' && std::isdigit(static_cast<unsigned char>(token[7]));
    const bool ends = text.size() == version + 9 || text[version + 9] == '\r';
    if (!digits || !ends) return 0;
    if (token[5] != '1') return 505;
    if (token[7] < '2') return 0;
    line[version + 8] = '1';
    NewParser();
    ReadHeader();
    return -1;
  }

  // The header limit was met before the request line ended: the parser has not
  // taken it, and no line end is in reach.
  bool RequestLineUnfinished() {
    if (!parser_->get().method_string().empty()) return false;
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.substr(0, limits_.maxRequestLine + 2).find('\n') == std::string_view::npos;
  }

  // What Beast's parser leaves to its user: the field limits, the framing rules
  // of RFC 9112 (chunked as the only coding, never beside Content-Length) and
  // exactly one valid Host in HTTP/1.1.
  int CheckHeader() const {
    const auto& request = parser_->get();
    std::size_t line = request.method_string().size() + 1 + request.target().size() + 9;
    if (line > limits_.maxRequestLine) return 414;
    std::size_t count = 0, hosts = 0, codings = 0;
    bool validHost = true, chunked = false;
    for (const auto& field : request) {
      ++count;
      if (field.name_string().size() + 2 + field.value().size() > limits_.maxHeaderLine) return 400;
      if (field.name() == http::field::host) {
        ++hosts;
        validHost = validHost && IsValidHost(TrimSpace(View(field.value())));
      } else if (field.name() == http::field::transfer_encoding) {
        ++codings;
        chunked = beast::iequals(TrimSpace(View(field.value())), "chunked");
      }
    }
    if (count > limits_.maxHeaderCount) return 431;
    if (codings > 0 && (codings > 1 || !chunked || request.version() < 11 ||
                        request.count(http::field::content_length) > 0))
      return 400;
    if (request.version() >= 11 && (hosts != 1 || !validHost)) return 400;
    if (!IsValidTargetAuthority(View(request.target()))) return 400;
    return 0;
  }

  // A chunked body's trailer fields join the header's: held to the same
  // limits of count and length.
  int CheckTrailer() const {
    std::size_t count = 0;
    for (const auto& field : parser_->get()) {
      ++count;
      if (field.name_string().size() + 2 + field.value().size() > limits_.maxHeaderLine) return 400;
    }
    return count > limits_.maxHeaderCount ? 431 : 0;
  }

  // ---- answering ----
  void Answer() {
    const auto& request = parser_->get();
    ++requests_;
    RequestLine line;
    line.method = MethodOf(request.method());
    line.target = View(request.target());
    line.keepAlive = parser_->keep_alive() && requests_ < limits_.maxRequestsPerConnection &&
                     (!Stopping() || NextRequestBuffered());
    const auto now = std::chrono::system_clock::now();
    int status = request.method() == http::verb::options && line.target == "*"
                     ? service().AnswerOptions(line.keepAlive, now, thread_.cache, response_)
                     : service().Respond(line, now, thread_.cache, response_);
    // An HTTP/1.0 client keeps the connection only when told it may.
    if (line.keepAlive && request.version() == 10) response_.set(http::field::connection, "keep-alive");
    closeAfter_ = !line.keepAlive || status == 400;
    Log(status);
    Write();
  }

  // Bytes of another request have arrived behind this one (pipelined): as the
  // server stops, that one is still answered.
  bool NextRequestBuffered() const {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find_first_not_of("\r\n") != std::string_view::npos;
  }

  void Refuse(int status, bool linger = true) {
    service().Refuse(status, std::chrono::system_clock::now(), thread_.cache, response_);
    closeAfter_ = true;
    linger_ = linger;
    Log(status);
    Write();
  }

  void Log(int status) {
    std::string& text = thread_.logLine;
    text.clear();
    text += peer_;
    text += " \"";
    if (parser_ && parser_->is_header_done()) {
      const auto& request = parser_->get();
      AppendEscaped(text, View(request.method_string()), LoggedMethodBytes);
      text += ' ';
      AppendEscaped(text, View(request.target()), LoggedTargetBytes);
    } else {
      text += '-';
    }
    text += "\" ";
    text += std::to_string(status);
    text += '\n';
    thread_.state.log.Write(text);
  }

  // The answer as it goes on the wire, in one buffer sent with one write:
  // handing the socket its dozen header pieces through Beast's buffer views
  // costs more than the answer itself. The header is written by Beast's own
  // fields writer, then the body; the serializer renders anything else (chunks).
  bool Render() {
    answer_.clear();
    auto append = [this](asio::const_buffer piece) {
      answer_.commit(asio::buffer_copy(answer_.prepare(piece.size()), piece));
    };
    if (!response_.chunked()) {
      Response::fields_type::writer header(response_, response_.version(), response_.result_int());
      const auto pieces = header.get();
      for (asio::const_buffer piece : beast::buffers_range_ref(pieces)) append(piece);
      append(asio::buffer(response_.body()));
      return true;
    }
    http::serializer<false, http::string_body> serializer{response_};
    error_code ec;
    do {
      serializer.next(ec, [&](error_code& e, const auto& buffers) {
        e = {};
        std::size_t n = 0;
        for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
          append(piece);
          n += piece.size();
        }
        serializer.consume(n);
      });
    } while (!ec && !serializer.is_done());
    return !ec;
  }

  void Write() {
    if (!Render()) return Close({});
    Lowest().expires_after(limits_.writeTimeout);
    asio::async_write(stream_, answer_.data(), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close(ec);
      if (!self->closeAfter_) return self->ReadRequest();
      if (self->linger_) return self->Linger();
      self->Close({});
    });
  }

  // ---- ending ----
  void Linger() {
    Lowest().expires_after(LingerTime);
    if constexpr (Tls) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->Close({}); });
    } else {
      error_code ec;
      Lowest().socket().shutdown(Socket::shutdown_send, ec);
      Drain();
    }
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(FirstReadBytes), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close({});
      self->Drain();
    });
  }

  void Close(error_code why) {
    if (why == beast::error::timeout) service().counters().timedOut.fetch_add(1, std::memory_order_relaxed);
    deadline_.cancel();
    Lowest().close();
  }

  Thread& thread_;
  const ConnectionLimits& limits_;
  Admission::Ticket ticket_;
  Admission::TlsPlace tlsPlace_;
  Stream stream_;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed: of this request or the next
  Timer deadline_;
  std::optional<RequestParser> parser_;
  ChunkExtensionLimit chunkLimit_;
  Response response_;
  beast::flat_buffer answer_;  // response_ as it goes on the wire
  std::string peer_;
  std::size_t requests_ = 0;
  bool waitingForRequest_ = false;
  bool timedOut_ = false;
  bool closeAfter_ = false;
  bool linger_ = true;
};

// A TLS connection before its first byte: no TLS state is made (and no place
// among the TLS connections taken) until the client begins its handshake.
class TlsStart : public Tracked, public std::enable_shared_from_this<TlsStart> {
 public:
  TlsStart(Thread& thread, Admission::Ticket ticket, Socket socket, std::string peer)
      : thread_(thread), ticket_(std::move(ticket)), stream_(std::move(socket)), peer_(std::move(peer)) {
    thread_.Track(this);
  }
  ~TlsStart() { thread_.Untrack(this); }

  void Start() {
    stream_.expires_after(thread_.state.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(FirstReadBytes), [self = shared_from_this()](error_code ec, std::size_t n) {
      auto& state = self->thread_.state;
      if (ec) {
        if (ec == beast::error::timeout) state.service.counters().timedOut.fetch_add(1, std::memory_order_relaxed);
        return self->stream_.close();
      }
      self->buffer_.commit(n);
      Admission::TlsPlace place = state.admission.AdmitTls();
      if (!place) return self->stream_.close();
      using TlsSession = Session<TlsStream>;
      std::make_shared<TlsSession>(self->thread_, std::move(self->ticket_), std::move(place),
                                   TlsStream(std::move(self->stream_), *state.tls),
                                   std::move(self->buffer_), std::move(self->peer_))
          ->Start();
    });
  }

  // A client whose first bytes have arrived is inside its handshake: it goes on.
  void Stop() override {
    error_code ec;
    if (stream_.socket().available(ec) == 0) stream_.close();
  }

 private:
  Thread& thread_;
  Admission::Ticket ticket_;
  PlainStream stream_;
  beast::flat_buffer buffer_;
  std::string peer_;
};

}  // namespace

// The listening thread waits until a connection is pending, then takes the
// backlog a batch at a time: one accept per pass of a busy loop would leave a
// crowd of new clients waiting (1,000 connecting at once took over a second).
// It takes plain descriptors: each becomes a socket on its own thread, whose
// loop is the only one that ever touches it.
void HttpServer::State::Accept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
    bool wait = !!ec;
    for (int i = 0; i < AcceptBatch && !wait; ++i) {
      const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        HandOff(LeastBusy(), fd);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != ECONNABORTED && errno != EINTR && errno != EPROTO && errno != EPERM) {
        // Out of descriptors or memory: the pending connection waits in the
        // backlog; try again shortly rather than spin.
        wait = true;
      }
    }
    if (!wait) return Accept();
    retry->expires_after(AcceptRetry);
    retry->async_wait([this](error_code e) {
      if (!e) Accept();
    });
  });
}

void HttpServer::State::HandOff(Thread& to, int fd) {
  to.connections.fetch_add(1, std::memory_order_relaxed);
  asio::post(to.io, [this, &to, fd] {
    to.connections.fetch_sub(1, std::memory_order_relaxed);
    Socket socket(to.io.get_executor());
    error_code ec;
    // A connection taken as the stop began is not served.
    if (!stopping.load(std::memory_order_relaxed)) socket.assign(protocol, fd, ec);
    if (!socket.is_open()) {
      ::close(fd);
      return;
    }
    Admit(to, std::move(socket));
  });
}

HttpServer::State::Thread& HttpServer::State::LeastBusy() {
  Thread* best = threads.front().get();
  for (auto& t : threads)
    if (t->connections.load(std::memory_order_relaxed) < best->connections.load(std::memory_order_relaxed))
      best = t.get();
  return *best;
}

void HttpServer::State::Admit(Thread& t, Socket socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  Admission::Ticket ticket = admission.Admit(peer.address());
  if (!ticket) return;  // the socket closes as it goes
  socket.set_option(tcp::no_delay(true), ec);
  if (tls) {
    std::make_shared<TlsStart>(t, std::move(ticket), std::move(socket), EndpointText(peer))->Start();
  } else {
    std::make_shared<Session<PlainStream>>(t, std::move(ticket), Admission::TlsPlace(),
                                                 PlainStream(std::move(socket)), beast::flat_buffer(),
                                                 EndpointText(peer))
        ->Start();
  }
}

void HttpServer::State::BeginStop() {
  if (stopping.exchange(true)) return;
  asio::post(threads.front()->io, [this] {
    error_code ec;
    acceptor->close(ec);
    retry->cancel();
  });
  for (auto& t : threads) {
    asio::post(t->io, [t = t.get()] {
      t->open.reset();
      for (Tracked* s = t->sessions.next; s != &t->sessions;) {
        Tracked* next = s->next;  // Stop may end the session
        s->Stop();
        s = next;
      }
    });
  }
  if (trim) trim->cancel();
  {
    std::lock_guard lock(mutex);
    endBy = std::chrono::steady_clock::now() + options.shutdownGrace;
  }
  changed.notify_all();
}

// glibc keeps what closed connections freed (TLS state most of all); after
// closes it is handed back, at most once per interval.
void HttpServer::State::TrimLater() {
  trim->expires_after(TrimInterval);
  trim->async_wait([this](error_code ec) {
    if (ec) return;
    std::uint64_t released = admission.released();
    if (released != releasedAtTrim) {
      releasedAtTrim = released;
      malloc_trim(0);
    }
    TrimLater();
  });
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

void UseTls(ssl::context& tls, const ServerOptions& options) {
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Forward secrecy and authenticated encryption only; this server's order counts.
  // ECDHE alone: a DHE handshake costs an RSA server over three times the CPU.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
    throw boost::system::system_error(error_code(EINVAL, boost::system::generic_category()));
  // An idle connection keeps no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  tls.use_certificate_chain_file(options.tlsCert);
  tls.use_private_key_file(options.tlsKey, ssl::context::pem);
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

HttpServer::HttpServer(const ServerOptions& options, Service& service, RequestLog& log)
    : state_(std::make_unique<State>(options, WithinDescriptors(options), service, log)) {
  State& s = *state_;
  const unsigned threads = ThreadCount(options);

  if (!options.tlsCert.empty()) {
    try {
      s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      UseTls(*s.tls, options);
    } catch (const boost::system::system_error& e) {
      throw OptionError("cannot use --tls-cert " + options.tlsCert + " and --tls-key " + options.tlsKey + ": " +
                        e.code().message());
    }
  }

  for (unsigned i = 0; i < threads; ++i) s.threads.push_back(std::make_unique<State::Thread>(s));
  State::Thread& home = *s.threads.front();
  s.acceptor.emplace(home.io);
  s.retry.emplace(home.io.get_executor());
  tcp::acceptor& acceptor = *s.acceptor;
  if (options.passedSocket >= 0) {
    // Bound and listening already (socket activation): only taken over.
    try {
      sockaddr_storage local{};
      socklen_t size = sizeof local;
      if (::getsockname(options.passedSocket, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        throw boost::system::system_error(error_code(errno, boost::system::system_category()));
      acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), options.passedSocket);
    } catch (const boost::system::system_error& e) {
      throw OptionError("cannot serve the socket systemd passed: " + e.code().message());
    }
  } else {
    const std::string where = HostPort(options.host, options.port);
    error_code ec;
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    auto found = resolver.resolve(options.host, std::to_string(options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) throw OptionError("cannot listen on " + where + ": address not available");
    tcp::endpoint at = found.begin()->endpoint();
    // One listening socket, bound once and without SO_REUSEPORT, so that a second
    // instance on the port always fails.
    try {
      acceptor.open(at.protocol());
      acceptor.set_option(asio::socket_base::reuse_address(true));
      if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
      acceptor.bind(at);
      acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
      throw OptionError("cannot listen on " + where + ": " +
                        (e.code() == asio::error::address_in_use ? std::string("address already in use")
                                                                 : e.code().message()));
    }
  }
  // The listening thread takes connections until none is waiting.
  acceptor.non_blocking(true);
  s.bound = acceptor.local_endpoint();
  s.protocol = s.bound.protocol();
  // Taken from now on, so that a stop signal right after the start still ends cleanly.
  s.signals.emplace(home.io, SIGINT, SIGTERM);
  s.signals->async_wait([&s](error_code ec, int) {
    if (!ec) s.BeginStop();
  });
  s.trim.emplace(home.io);
}

HttpServer::~HttpServer() = default;

std::string HttpServer::address() const { return EndpointText(state_->bound); }

void HttpServer::Run() {
  State& s = *state_;
  s.Accept();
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
