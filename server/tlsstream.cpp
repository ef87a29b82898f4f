#include "tlsstream.h"

#include <cstring>
#include <new>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace tlsstream_detail {

unsigned char* ByteQueue::Prepare(std::size_t n) {
  if (capacity_ - end_ >= n) return data_.get() + end_;
  const std::size_t held = size();
  if (capacity_ - held >= n) {
    std::memmove(data_.get(), data_.get() + begin_, held);
  } else {
    std::unique_ptr<unsigned char[]> bigger(new (std::nothrow) unsigned char[held + n]);
    if (!bigger) return nullptr;
    if (held > 0) std::memcpy(bigger.get(), data_.get() + begin_, held);
    data_ = std::move(bigger);
    capacity_ = held + n;
  }
  begin_ = 0;
  end_ = held;
  return data_.get() + end_;
}

bool ByteQueue::Append(const void* bytes, std::size_t n) {
  if (n == 0) return true;
  unsigned char* to = Prepare(n);
  if (!to) return false;
  std::memcpy(to, bytes, n);
  Commit(n);
  return true;
}

std::size_t ByteQueue::Take(void* to, std::size_t n) {
  n = std::min(n, size());
  if (n == 0) return 0;
  std::memcpy(to, data_.get() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  return n;
}

}  // namespace tlsstream_detail

// The BIO OpenSSL reads and writes records through: the stream's two queues.
struct TlsBio {
  static TlsStream& StreamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    return StreamOf(bio).out_.Append(data, static_cast<std::size_t>(length)) ? length : -1;
  }

  // Nothing queued: OpenSSL is told to try again once bytes have come, and
  // how many it asked for is kept to size the next read from the socket.
  static int Read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    TlsStream& stream = StreamOf(bio);
    const std::size_t n = stream.in_.Take(data, static_cast<std::size_t>(length));
    if (n > 0) return static_cast<int>(n);
    stream.wanted_ = static_cast<std::size_t>(length);
    BIO_set_retry_read(bio);
    return -1;
  }

  static long Control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;  // sent by the stream itself
      case BIO_CTRL_PENDING: return static_cast<long>(StreamOf(bio).in_.size());
      case BIO_CTRL_WPENDING: return static_cast<long>(StreamOf(bio).out_.size());
      default: return 0;
    }
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // One method for every stream of the process, made at the first.
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "timesync-tls-stream");
      if (m && BIO_meth_set_write(m, Write) == 1 && BIO_meth_set_read(m, Read) == 1 &&
          BIO_meth_set_ctrl(m, Control) == 1 && BIO_meth_set_create(m, Create) == 1)
        return m;
      if (m) BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }();
    return method;
  }
};

TlsStream::TlsStream(PlainStream&& next, ssl::context& context) : next_(std::move(next)) {
  BIO_METHOD* method = TlsBio::Method();
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!ssl_ || !bio) {
    if (bio) BIO_free(bio);
    if (ssl_) SSL_free(ssl_);
    throw boost::system::system_error(error_code(asio::error::no_memory));
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // the one reference, owned by the TLS state
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : next_(std::move(other.next_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      wanted_(other.wanted_) {
  if (ssl_) BIO_set_data(SSL_get_rbio(ssl_), this);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

// As Asio's TLS stream reports each outcome, so that the session and Beast
// see the same errors over this stream.
TlsStream::Next TlsStream::Perform(int result, error_code& ec) {
  const int outcome = SSL_get_error(ssl_, result);
  const unsigned long reason = ERR_get_error();
  ERR_clear_error();
  switch (outcome) {
    case SSL_ERROR_NONE: ec = {}; return Next::Done;
    case SSL_ERROR_WANT_READ: return Next::Input;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; return Next::Done;
    case SSL_ERROR_SSL: ec = error_code(static_cast<int>(reason), asio::error::get_ssl_category()); return Next::Done;
    case SSL_ERROR_SYSCALL:
      ec = reason ? error_code(static_cast<int>(reason), asio::error::get_ssl_category())
                  : error_code(ssl::error::unspecified_system_error);
      return Next::Done;
    default: ec = ssl::error::unexpected_result; return Next::Done;
  }
}

error_code TlsStream::Mapped(error_code ec) const {
  if (ec != asio::error::eof) return ec;
  if (in_.size() > 0 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return ssl::error::stream_truncated;
  return ec;
}

asio::mutable_buffer TlsStream::PrepareInput() {
  // A small read for a small record (a request, a handshake message), one
  // record's length at most: what OpenSSL asked for, never less than this.
  constexpr std::size_t LeastRead = 4096;
  constexpr std::size_t MostRead = 5 + RecordBytes + 2048;  // a record's header and its largest ciphertext
  const std::size_t n = std::clamp(wanted_, LeastRead, MostRead);
  unsigned char* room = in_.Prepare(n);
  return room ? asio::mutable_buffer(room, n) : asio::mutable_buffer();
}
