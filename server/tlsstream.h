// A TLS connection's stream: OpenSSL over the connection's plain stream,
// holding only what it is using. OpenSSL reads and writes records through a BIO
// of our own over two byte queues of the stream (what came from the socket and
// what is to be sent); each queue is allocated when bytes come and released as
// soon as it is drained, and OpenSSL releases its own record buffers when idle
// (SSL_MODE_RELEASE_BUFFERS, on the context). An idle connection keeps its
// TLS state and nothing else. Every byte goes to and from the socket through
// the plain stream's own reads and writes, so the deadlines put on it
// (expires_after) bound each handshake, read, write and shutdown as they bound
// a plain connection.
//
// One operation at a time (a handshake, a read, a write or a shutdown), as the
// session uses it: each may need to both read and write the socket.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "servingthread.h"

namespace tlsstream_detail {

// Bytes in order: appended at the back, taken from the front. Its storage is
// made when bytes come and can be released as soon as none are left.
class ByteQueue {
 public:
  std::size_t size() const { return end_ - begin_; }
  std::size_t capacity() const { return capacity_; }
  const unsigned char* data() const { return data_.get() + begin_; }
  // Room for n more bytes at the back (false: no memory for them).
  unsigned char* Prepare(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }
  bool Append(const void* bytes, std::size_t n);
  // Moves up to n bytes from the front to `to`; returns how many.
  std::size_t Take(void* to, std::size_t n);
  void Clear() { begin_ = end_ = 0; }
  // Gives the storage back when no byte is left in it.
  void ReleaseIfEmpty() {
    if (size() > 0) return;
    data_.reset();
    capacity_ = begin_ = end_ = 0;
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace tlsstream_detail

class TlsStream {
 public:
  using executor_type = Executor;
  using next_layer_type = PlainStream;

  // The TLS state is made from the server's shared context (its policy and
  // certificate); it is used as a server or a client by the handshake asked for.
  TlsStream(PlainStream&& next, boost::asio::ssl::context& context);
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  ~TlsStream();

  executor_type get_executor() noexcept { return next_.get_executor(); }
  PlainStream& next_layer() { return next_; }
  SSL* native_handle() { return ssl_; }

  // Bytes read from the socket and not yet taken by OpenSSL.
  std::size_t Buffered() const { return in_.size(); }
  // What its two byte queues hold allocated (none when idle).
  std::size_t BufferCapacity() const { return in_.capacity() + out_.capacity(); }

  // The handshake, begun by `firstBytes` (read from the socket before this
  // stream was made); the handler gets how many of them were used (all: what
  // follows the handshake in them is kept for the first read).
  template <class ConstBufferSequence, class Handler>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, const ConstBufferSequence& firstBytes,
                       Handler&& handler) {
    std::size_t given = 0;
    bool kept = true;
    for (auto it = boost::asio::buffer_sequence_begin(firstBytes); it != boost::asio::buffer_sequence_end(firstBytes);
         ++it) {
      const boost::asio::const_buffer b(*it);
      kept = kept && in_.Append(b.data(), b.size());
      given += b.size();
    }
    if (type == boost::asio::ssl::stream_base::server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
    return Run<void(boost::system::error_code, std::size_t)>(HandshakeStep{kept ? given : NoMemory},
                                                             std::forward<Handler>(handler));
  }

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    return Run<void(boost::system::error_code, std::size_t)>(ReadStep{FirstOf<boost::asio::mutable_buffer>(buffers)},
                                                             std::forward<Handler>(handler));
  }

  // Writes at most one record's worth of the first buffer.
  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return Run<void(boost::system::error_code, std::size_t)>(WriteStep{FirstOf<boost::asio::const_buffer>(buffers)},
                                                             std::forward<Handler>(handler));
  }

  // Sends close_notify and waits for the peer's (bounded by the plain stream's deadline).
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return Run<void(boost::system::error_code)>(ShutdownStep{}, std::forward<Handler>(handler));
  }

 private:
  friend struct TlsBio;
  static constexpr std::size_t NoMemory = ~std::size_t(0);
  // The largest plaintext of one record.
  static constexpr std::size_t RecordBytes = 16384;

  template <class Buffer, class Sequence>
  static Buffer FirstOf(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // One call into OpenSSL; it returns that call's result, and the bytes it
  // moved in `n`. Ends gives whether the operation ends before any call (and
  // with what error).
  struct HandshakeStep {
    std::size_t given;
    int operator()(SSL* ssl, std::size_t& n) const {
      n = given;
      return SSL_do_handshake(ssl);
    }
    bool Ends(boost::system::error_code& ec) const {
      if (given != NoMemory) return false;
      ec = boost::asio::error::no_memory;
      return true;
    }
  };
  struct ReadStep {
    boost::asio::mutable_buffer to;
    int operator()(SSL* ssl, std::size_t& n) const { return SSL_read_ex(ssl, to.data(), to.size(), &n); }
    bool Ends(boost::system::error_code&) const { return to.size() == 0; }
  };
  struct WriteStep {
    boost::asio::const_buffer from;
    int operator()(SSL* ssl, std::size_t& n) const {
      return SSL_write_ex(ssl, from.data(), std::min(from.size(), RecordBytes), &n);
    }
    bool Ends(boost::system::error_code&) const { return from.size() == 0; }
  };
  struct ShutdownStep {
    int operator()(SSL* ssl, std::size_t& n) const {
      n = 0;
      // The first call sends close_notify; the second waits for the peer's.
      const int r = SSL_shutdown(ssl);
      return r == 0 ? SSL_shutdown(ssl) : r;
    }
    bool Ends(boost::system::error_code&) const { return false; }
  };

  // What one call into OpenSSL leaves to do.
  enum class Next { Done, Input };
  Next Perform(int result, boost::system::error_code& ec);
  // An end of the socket's bytes is a truncation unless the peer said close_notify first.
  boost::system::error_code Mapped(boost::system::error_code ec) const;
  // Room to read into from the socket: what OpenSSL asked for, within bounds.
  boost::asio::mutable_buffer PrepareInput();
  void Released() {
    in_.ReleaseIfEmpty();
    out_.ReleaseIfEmpty();
  }

  // The composed operation: the step, with the socket's input given to
  // OpenSSL when it wants more and its output sent before the step is taken
  // again or the operation ends.
  template <class Step>
  struct Operation {
    Operation(TlsStream& stream, Step first) : s(stream), step(first) {}
    TlsStream& s;
    Step step;
    enum class Stage { Start, Sending, Receiving, Finished } stage = Stage::Start;
    bool done = false;  // the step's outcome is known (ec, n): what is sent now is its last
    boost::system::error_code ec;
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code io = {}, std::size_t moved = 0) {
      const bool initiating = stage == Stage::Start;
      switch (stage) {
        case Stage::Start:
          if (step.Ends(ec)) return Finish(self, true);
          break;
        case Stage::Sending:
          s.out_.Clear();
          if (io && !ec) ec = io;
          if (done || io) return Finish(self, false);
          break;
        case Stage::Receiving:
          if (io) {
            ec = io;
            return Finish(self, false);
          }
          s.in_.Commit(moved);
          break;
        case Stage::Finished: return Complete(self);
      }
      for (;;) {
        ERR_clear_error();
        const int result = step(s.ssl_, n);
        done = s.Perform(result, ec) == Next::Done;
        if (s.out_.size() > 0) {
          stage = Stage::Sending;
          boost::asio::async_write(s.next_, boost::asio::buffer(s.out_.data(), s.out_.size()), std::move(self));
          return;
        }
        if (done) return Finish(self, initiating);
        // OpenSSL wants bytes from the socket: any still queued are given first.
        if (s.in_.size() > 0) continue;
        const boost::asio::mutable_buffer room = s.PrepareInput();
        if (room.size() == 0) {
          ec = boost::asio::error::no_memory;
          return Finish(self, initiating);
        }
        stage = Stage::Receiving;
        s.next_.async_read_some(room, std::move(self));
        return;
      }
    }

    // Ends the operation; one that began no wait of its own ends through the
    // executor, never inside its initiating call.
    template <class Self>
    void Finish(Self& self, bool initiating) {
      ec = s.Mapped(ec);
      if (ec) n = 0;
      // After a TLS error the connection is over: what came with it is dropped.
      if (ec.category() == boost::asio::error::get_ssl_category()) s.in_.Clear();
      s.Released();
      stage = Stage::Finished;
      if (initiating) return boost::asio::post(s.next_.get_executor(), std::move(self));
      Complete(self);
    }
    template <class Self>
    void Complete(Self& self) {
      if constexpr (std::is_same_v<Step, ShutdownStep>)
        self.complete(ec);
      else
        self.complete(ec, n);
    }
  };

  template <class Signature, class Step, class Handler>
  auto Run(Step step, Handler&& handler) {
    return boost::asio::async_compose<Handler, Signature>(Operation<Step>{*this, step}, handler, next_);
  }

  PlainStream next_;
  SSL* ssl_ = nullptr;
  tlsstream_detail::ByteQueue in_;   // from the socket, not yet taken by OpenSSL
  tlsstream_detail::ByteQueue out_;  // from OpenSSL, not yet sent
  std::size_t wanted_ = 0;           // what OpenSSL last asked for and did not get
};
