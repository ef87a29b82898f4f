// The session template's body, included by the two files that instantiate it:
// session.cpp for the plain stream and sessiontls.cpp for the TLS one, so that
// an edit rebuilds each in its own compiler, side by side.
#pragma once

#include "session.h"

#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "requestcheck.h"
#include "wire.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace session_detail {

constexpr std::size_t LoggedTargetBytes = 256;
constexpr std::size_t LoggedMethodBytes = 32;
// After an answer that ends the connection, what the client still sends is read
// and dropped this long, so that it sees the answer rather than a reset.
constexpr auto LingerTime = std::chrono::seconds(2);
// As the server stops, a TLS client just past its handshake has this long (or
// its idle timeout, if shorter) for its first request to begin: it may be on
// its way, but a client that sends nothing must not hold the stop.
constexpr auto StopFirstRequestWait = std::chrono::milliseconds(2000);
// What a connection may buffer beyond its header limit: a chunk line and the
// bytes read with it. A line that does not fit fails the read (never dropped bytes).
constexpr std::size_t BufferSlack = 2 * requestcheck::MaxChunkExtensionBytes;
// Requests whose headers are in hand are read one after another without a trip
// through the event loop, up to this many in a row: pipelined ones then take
// that trip, so that an answer's call does not nest the next one's without end.
constexpr int MaxHeadersInHandInARow = 16;
// A thread keeps so many read buffers given back, each no larger than this.
constexpr std::size_t MaxSpareBuffers = 64;
constexpr std::size_t MaxSpareBufferBytes = 4 * FirstReadBytes;

// Told to an HTTP/1.1 client that waits for it before it sends its body; only
// read, by every thread.
inline const http::response<http::empty_body> ContinueAnswer{http::status::continue_, 11};

inline Method MethodOf(http::verb verb) {
  switch (verb) {
    case http::verb::get: return Method::Get;
    case http::verb::head: return Method::Head;
    case http::verb::unknown: return Method::Unknown;
    default: return Method::OtherKnown;
  }
}

inline std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Beast's request parser, with what it leaves to its user at each field line
// (requestcheck::CheckFieldLine): obs-fold is refused, and trailer fields
// count against what the header left of the header's byte limit.
class RequestParser : public http::request_parser<http::string_body> {
 public:
  // Set when the header is read: the bytes a trailer section may still take.
  std::size_t trailerRoom = 0;

 private:
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    ec = requestcheck::CheckFieldLine(nameString.data(), is_header_done(), trailerRoom);
    if (ec) return;
    get().insert(name, nameString, value);
  }
};

}  // namespace session_detail

using namespace session_detail;

template <class Stream>
class Session : public Tracked, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool Tls = !std::is_same_v<Stream, Socket>;

 public:
  Session(ServingThread& thread, Admission::Ticket ticket, Admission::TlsPlace tlsPlace, Stream&& stream,
          beast::flat_buffer&& buffer, std::string peer)
      : thread_(thread),
        limits_(thread.shared.limits),
        ticket_(std::move(ticket)),
        tlsPlace_(std::move(tlsPlace)),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        deadline_(thread.io.get_executor()),
        peer_(std::move(peer)) {
    buffer_.max_size(limits_.maxHeaderBytes + BufferSlack);
    thread_.Track(this);
    // Plain reads and writes are tried at once, without a wait (WaitForRequest, Write).
    if constexpr (!Tls) {
      error_code ec;
      stream_.non_blocking(true, ec);
    }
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
    CloseSocket();
  }

 private:
  // The TLS stream's plain stream (Beast's, with its deadlines), or a plain
  // connection's socket.
  auto& Lowest() { return beast::get_lowest_layer(stream_); }
  Socket& TheSocket() {
    if constexpr (Tls) return Lowest().socket();
    else return stream_;
  }
  void CloseSocket() {
    if constexpr (Tls) {
      Lowest().close();
    } else {
      error_code ec;
      stream_.close(ec);
    }
  }

  // The bytes read and not yet parsed.
  std::string_view Buffered() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // TLS: bytes of a record read from the socket and not yet given as plaintext
  // (read with the record before it, or part of one).
  bool RecordBuffered() {
    if constexpr (Tls) return stream_.Buffered() > 0 || SSL_has_pending(stream_.native_handle()) != 0;
    return false;
  }

  // No byte of a next request is at the socket, nor (TLS) part of a record read.
  bool NothingArrived() {
    error_code ec;
    if (TheSocket().available(ec) > 0) return false;
    return !RecordBuffered();
  }
  bool Stopping() const { return thread_.shared.stopping.load(std::memory_order_relaxed); }
  // A connection closed by a deadline is counted once, however many of its
  // deadlines end together (a TLS read's and the idle one).
  void CountTimeout() {
    if (timeoutCounted_) return;
    timeoutCounted_ = true;
    thread_.shared.counters.timedOut.fetch_add(1, std::memory_order_relaxed);
  }

  // A TLS client just past its handshake as the server stops: closed unless a
  // request has begun within StopFirstRequestWait. The request's own deadline
  // (StartDeadline) replaces this wait once its first bytes have come.
  void CloseUnlessARequestBegins() {
    const Timer::time_point until =
        Timer::clock_type::now() + std::min<std::chrono::milliseconds>(limits_.idleTimeout, StopFirstRequestWait);
    // An idle deadline that comes first stands (and counts its time-out).
    if (idleDeadlineSet_ && idleUntil_ <= until) return;
    SetDeadline(until);
    deadline_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->deadline_.expiry() > Timer::clock_type::now()) return;
      if (self->waitingForRequest_ && self->NothingArrived()) self->CloseSocket();
    });
  }

  // ---- reading a request ----
  void ReadRequest() {
    if (DropEmptyLines()) return BeginRequest();
    // As the server stops, a connection goes on only for a request under way:
    // one whose bytes have arrived, or the first of a TLS client that has just
    // made its handshake.
    if (Stopping() && !(Tls && requests_ == 0) && NothingArrived()) return Close({});
    // A connection waiting for its next request holds no parser, and a plain
    // one no buffer either, until bytes come.
    parser_.reset();
    // Until its first byte a connection has the idle deadline; from then on the request's own.
    if constexpr (Tls) Lowest().expires_after(limits_.idleTimeout);
    idleDeadlineSet_ = false;
    WaitForRequest();
    if (Stopping() && Tls && requests_ == 0) CloseUnlessARequestBegins();
  }

  // Bytes of a request are buffered: it is read.
  void BeginRequest() {
    headerUntil_ = Timer::time_point();
    NewParser();
    ReadHeader();
  }

  void NewParser() {
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser_->body_limit(limits_.maxBodyBytes);
    parser_->on_chunk_header(chunkLimit_);
  }

  // Empty lines before a request line are passed over; true when bytes of a
  // request are buffered.
  bool DropEmptyLines() {
    buffer_.consume(requestcheck::EmptyLinesBefore(Buffered()));
    return buffer_.size() > 0;
  }

  void WaitForRequest() {
    waitingForRequest_ = true;
    headersInHand_ = 0;
    if constexpr (Tls) {
      // Read through the stream, within the stream's idle deadline; bytes of a
      // request end the idle wait.
      auto read = [](std::shared_ptr<Session> self) {
        self->TakeBuffer();
        self->stream_.async_read_some(self->buffer_.prepare(FirstReadBytes), [self](error_code ec, std::size_t n) {
          self->waitingForRequest_ = false;
          if (ec) return self->Close(ec);
          self->buffer_.commit(n);
          if (!self->DropEmptyLines()) return self->WaitForRequest();
          self->idleDeadlineSet_ = false;
          self->BeginRequest();
        });
      };
      // With nothing of a record in hand it waits for readability with no
      // buffer, as a plain connection does, on the idle deadline of its own.
      if (RecordBuffered()) return read(this->shared_from_this());
      GiveBufferBack();
      if (!idleDeadlineSet_) StartIdleDeadline();
      TheSocket().async_wait(Socket::wait_read, [self = this->shared_from_this(), read](error_code ec) {
        if (!ec) return read(self);
        self->waitingForRequest_ = false;
        self->Close(ec);
      });
    } else {
      // It waits for readability with no buffer (Asio re-arms the socket's
      // readiness for the wait, so bytes already there end it at once).
      GiveBufferBack();
      if (!idleDeadlineSet_) StartIdleDeadline();
      TheSocket().async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
        self->waitingForRequest_ = false;
        if (ec) return self->Close(ec);
        self->TakeBuffer();
        const std::size_t n = self->TheSocket().read_some(self->buffer_.prepare(FirstReadBytes), ec);
        if (ec == asio::error::would_block) return self->WaitForRequest();
        if (ec) return self->Close(ec);
        self->buffer_.commit(n);
        self->Arrived();
      });
    }
  }

  // Waiting for a request with nothing buffered, the connection gives its read
  // buffer to its thread (or frees it), and takes one back when bytes come.
  void GiveBufferBack() {
    if (buffer_.capacity() == 0) return;
    std::vector<beast::flat_buffer>& spares = thread_.spareBuffers;
    if (buffer_.size() == 0 && buffer_.capacity() <= MaxSpareBufferBytes && spares.size() < MaxSpareBuffers) {
      spares.push_back(std::move(buffer_));
      buffer_ = beast::flat_buffer();
      buffer_.max_size(limits_.maxHeaderBytes + BufferSlack);
    } else {
      buffer_.shrink_to_fit();
    }
  }

  void TakeBuffer() {
    std::vector<beast::flat_buffer>& spares = thread_.spareBuffers;
    if (buffer_.capacity() > 0 || spares.empty()) return;
    buffer_ = std::move(spares.back());
    spares.pop_back();
    buffer_.max_size(limits_.maxHeaderBytes + BufferSlack);
  }

  // Bytes read while a plain connection waited for a request: empty lines
  // before it are passed over, and the idle deadline holds until a byte of it.
  void Arrived() {
    if (!DropEmptyLines()) return WaitForRequest();
    idleDeadlineSet_ = false;
    BeginRequest();
  }

  // A connection waiting for a request with nothing of a record in hand is
  // closed at the idle deadline (it waits on its socket, not through the
  // stream, which has no deadline then). The timer is not moved for every
  // request: a wait armed for an earlier idle spell that ends while the
  // connection is busy stands for nothing, and one that ends in a later spell
  // waits on for that spell's deadline.
  void StartIdleDeadline() {
    idleDeadlineSet_ = true;
    idleUntil_ = Timer::clock_type::now() + limits_.idleTimeout;
    if (!idleWaitPending_) WaitForIdleDeadline();
  }

  // The session's timer set for a deadline other than the idle one: a pending
  // idle wait ends (with an error) and must be armed again.
  void SetDeadline(Timer::time_point at) {
    idleWaitPending_ = false;
    deadline_.expires_at(at);
  }

  void WaitForIdleDeadline() {
    idleWaitPending_ = true;
    deadline_.expires_at(idleUntil_);
    deadline_.async_wait([self = this->shared_from_this()](error_code ec) {
      // (A wait replaced by another deadline ends with an error; the flag was
      // cleared when it was replaced, and clearing it again costs at most a re-arm.)
      self->idleWaitPending_ = false;
      if (ec || !self->idleDeadlineSet_) return;
      if (self->idleUntil_ > Timer::clock_type::now()) return self->WaitForIdleDeadline();
      self->CountTimeout();
      self->CloseSocket();
    });
  }

  // A request's line and header must come within the header deadline from its
  // first byte, and its body within as long again. Beast's own stream deadline
  // closes the socket when it ends, which would leave no way to send the 408:
  // the request's deadline cancels the read instead, and the 408 follows.
  void StartDeadline(Timer::time_point until) {
    if constexpr (Tls) Lowest().expires_never();
    timedOut_ = false;
    SetDeadline(until);
    deadline_.async_wait([self = this->shared_from_this()](error_code ec) {
      // A wait that fired just as its read ended may still run after the read's
      // handler disarmed the deadline (expiry set to never): it then stands for
      // nothing, and must not cancel what follows.
      if (ec || self->deadline_.expiry() > Timer::clock_type::now()) return;
      self->timedOut_ = true;
      if constexpr (Tls) {
        self->Lowest().cancel();
      } else {
        error_code ignored;
        self->stream_.cancel(ignored);
      }
    });
  }

  // A write (or the linger's reads) must end within `limit`: a TLS
  // connection's stream has that deadline; a plain connection's stream is its
  // socket, which the session's timer closes then (a write's time-out counted,
  // as Close counts the stream's).
  void StartStreamDeadline(std::chrono::milliseconds limit, bool counted) {
    if constexpr (Tls) {
      Lowest().expires_after(limit);
    } else {
      SetDeadline(Timer::clock_type::now() + limit);
      deadline_.async_wait([self = this->shared_from_this(), counted](error_code ec) {
        if (ec || self->deadline_.expiry() > Timer::clock_type::now()) return;
        if (counted) self->CountTimeout();
        self->CloseSocket();
      });
    }
  }

  // The plain connection's stream deadline, once its write has ended.
  void EndStreamDeadline() {
    if constexpr (!Tls) deadline_.expires_at(Timer::time_point::max());
  }

  void ReadHeader() {
    // A header already in hand (the common case, a request in one packet) is
    // parsed here and now, as Beast's read parses what is buffered, with no
    // deadline and no trip through the event loop.
    bool inHand = requestcheck::HeaderBuffered(Buffered());
    std::size_t used = 0;
    if (inHand && ++headersInHand_ < MaxHeadersInHandInARow) {
      error_code ec;
      used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != http::error::need_more && (ec || parser_->is_header_done())) {
        timedOut_ = false;
        return HeaderRead(ec, used);
      }
      // More of it must come after all: it is read within the header deadline.
      inHand = false;
    }
    // Read through the stream, from where the parser stands.
    headersInHand_ = 0;
    if (inHand) {
      if constexpr (Tls) Lowest().expires_never();
      timedOut_ = false;
    } else {
      // A request line read again as 1.1 keeps the deadline of its first byte.
      if (headerUntil_ == Timer::time_point()) headerUntil_ = Timer::clock_type::now() + limits_.headerTimeout;
      StartDeadline(headerUntil_);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this(), inHand, used](error_code ec, std::size_t more) {
                              if (!inHand) self->deadline_.expires_at(Timer::time_point::max());
                              self->HeaderRead(ec, used + more);
                            });
  }

  void HeaderRead(error_code ec, std::size_t used) {
    if (ec) return ReadFailed(ec);
    if (int status = requestcheck::CheckHeader(parser_->get(), limits_)) return Refuse(status);
    // Beast counts its header limit from where its parsing resumed (after the
    // request line when that came first): the exact count is the bytes it used.
    if (used > limits_.maxHeaderBytes) return Refuse(431);
    parser_->trailerRoom = limits_.maxHeaderBytes - used;
    if (parser_->is_done()) return Answer();
    ExpectBody();
  }

  void ExpectBody() {
    const auto expectation = requestcheck::ExpectationOf(parser_->get());
    if (expectation == requestcheck::Expectation::None) return ReadBody();
    if (expectation == requestcheck::Expectation::Refused) return Refuse(417);
    StartStreamDeadline(limits_.writeTimeout, true);
    http::async_write(stream_, ContinueAnswer, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close(ec);
      self->EndStreamDeadline();
      self->ReadBody();
    });
  }

  void ReadBody() {
    StartDeadline(Timer::clock_type::now() + limits_.headerTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->deadline_.expires_at(Timer::time_point::max());
      if (ec) return self->ReadFailed(ec);
      if (int status = self->parser_->chunked() ? requestcheck::CheckTrailer(self->parser_->get(), self->limits_) : 0)
        return self->Refuse(status);
      self->Answer();
    });
  }

  void ReadFailed(error_code ec) {
    if (timedOut_) {
      CountTimeout();
      // Told so, then closed without waiting for more of it.
      return Refuse(408, false);
    }
    if (ec == http::error::bad_version) {
      const requestcheck::VersionVerdict version = requestcheck::OtherVersion(Buffered());
      if (version.status > 0) return Refuse(version.status);
      if (version.readAs11At > 0) {
        // The request line, still unparsed in the buffer, is given version 1.1
        // and read again.
        static_cast<char*>(buffer_.data().data())[version.readAs11At] = '1';
        NewParser();
        return ReadHeader();
      }
    }
    const bool lineUnfinished =
        ec == http::error::header_limit &&
        requestcheck::RequestLineUnfinished(!parser_->get().method_string().empty(), Buffered(), limits_.maxRequestLine);
    if (int status = requestcheck::StatusOfReadError(ec, lineUnfinished)) return Refuse(status);
    Close(ec);
  }

  // ---- answering ----
  void Answer() {
    const auto& request = parser_->get();
    ++requests_;
    RequestLine line;
    line.method = MethodOf(request.method());
    line.target = View(request.target());
    // As the server stops, the connection goes on for a next request already
    // here: its bytes, or (TLS) a record not yet read through.
    line.keepAlive = parser_->keep_alive() && requests_ < limits_.maxRequestsPerConnection &&
                     (!Stopping() || requestcheck::NextRequestBuffered(Buffered()) || RecordBuffered());
    const auto now = std::chrono::system_clock::now();
    ThreadResponder& responder = *thread_.responder;
    Response& response = thread_.response;
    int status = request.method() == http::verb::options && line.target == "*"
                     ? responder.AnswerOptions(line.keepAlive, now, response)
                     : responder.Respond(line, now, response);
    // An HTTP/1.0 client keeps the connection only when told it may.
    if (line.keepAlive && request.version() == 10) response.set(http::field::connection, "keep-alive");
    closeAfter_ = !line.keepAlive || status == 400;
    // A client that asked to close, with nothing of it read behind this
    // request, sends nothing more: a plain connection then closes as soon as
    // its answer is sent, with no linger (Written; a TLS one still ends with
    // close_notify).
    clientDone_ = !Tls && status != 400 && !parser_->keep_alive() && buffer_.size() == 0;
    Log(status);
    Write();
  }

  void Refuse(int status, bool linger = true) {
    thread_.responder->Refuse(status, std::chrono::system_clock::now(), thread_.response);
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
    thread_.shared.log.Write(text);
  }

  // The answer is rendered into the thread's buffer. A plain connection tries
  // to send it at once; only what the socket does not take then is kept, and
  // sent within the write deadline.
  void Write() {
    beast::flat_buffer& rendered = thread_.answer;
    if (!RenderAnswer(thread_.response, rendered)) return Close({});
    std::size_t sent = 0;
    if constexpr (!Tls) {
      error_code ec;
      sent = stream_.write_some(rendered.data(), ec);
      if (ec && ec != asio::error::would_block) return Close(ec);
      if (sent == rendered.size()) return Written();
    }
    answer_.clear();
    const auto rest = rendered.data() + sent;
    answer_.commit(asio::buffer_copy(answer_.prepare(rest.size()), rest));
    StartStreamDeadline(limits_.writeTimeout, true);
    asio::async_write(stream_, answer_.data(), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->Close(ec);
      self->EndStreamDeadline();
      self->answer_.clear();
      self->answer_.shrink_to_fit();
      self->Written();
    });
  }

  void Written() {
    if (!closeAfter_) return ReadRequest();
    if (linger_ && !(clientDone_ && !AnswerUnsent() && NothingArrived())) return Linger();
    Close({});
  }

  // Bytes of the answer still in the socket, not yet sent: a connection
  // closed over them is reset by whatever the client sends next (a stray
  // CR LF), and they are lost; it lingers instead. So it does when such bytes
  // have already come (closed over unread bytes, a socket is reset at once).
  bool AnswerUnsent() {
    int unsent = 0;
    return ioctl(TheSocket().native_handle(), SIOCOUTQNSD, &unsent) != 0 || unsent > 0;
  }

  // ---- ending ----
  void Linger() {
    StartStreamDeadline(LingerTime, false);
    if constexpr (Tls) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->Close({}); });
    } else {
      error_code ec;
      stream_.shutdown(Socket::shutdown_send, ec);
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
    if (why == beast::error::timeout) CountTimeout();
    deadline_.cancel();
    CloseSocket();
  }

  ServingThread& thread_;
  const ConnectionLimits& limits_;
  Admission::Ticket ticket_;
  Admission::TlsPlace tlsPlace_;
  Stream stream_;
  beast::flat_buffer buffer_;  // bytes read and not yet parsed: of this request or the next
  Timer deadline_;
  std::unique_ptr<RequestParser> parser_;  // none while waiting for a request
  requestcheck::ChunkExtensionLimit chunkLimit_;
  beast::flat_buffer answer_;  // what of the answer is still to be sent
  std::string peer_;
  std::size_t requests_ = 0;
  bool waitingForRequest_ = false;
  bool idleDeadlineSet_ = false;  // the idle deadline holds, at idleUntil_, for this wait
  bool idleWaitPending_ = false;  // deadline_ waits for an idle deadline (this one or an earlier)
  Timer::time_point idleUntil_;
  Timer::time_point headerUntil_;  // this request's header deadline, once a read waits for its bytes
  int headersInHand_ = 0;  // read one after another without a trip through the event loop
  bool timedOut_ = false;
  bool timeoutCounted_ = false;
  bool closeAfter_ = false;
  bool linger_ = true;
  bool clientDone_ = false;  // the client asked to close and sent nothing behind its request
};
