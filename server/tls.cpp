/*
 * Builds the server's one TLS context from the options and starts each TLS connection lazily. A
 * TlsStart, tracked by its serving thread, waits under the idle timeout for the client's first
 * bytes on the plain stream. Only then does it take a TLS place from admission and hand the
 * socket, the bytes read and its ticket to StartTlsSession. Until that read completes, the thread
 * can stop it through Stop.
 */
#include "tls.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "session.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

void UseTls(ssl::context& tls, const ServerOptions& options) {
  // The version flags and the minimum version below both keep TLS 1.0 and 1.1 out; the cipher list
  // governs TLS 1.2 and the ciphersuites TLS 1.3.
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Forward secrecy and authenticated encryption only; this server's order counts.
  // ECDHE alone: a DHE handshake costs an RSA server over three times the CPU.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // If OpenSSL refuses either list, the result is an EINVAL system_error, which MakeTlsContext
  // reports as OptionError.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
    throw boost::system::system_error(error_code(EINVAL, boost::system::generic_category()));
  // An idle connection keeps no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // These throw system_error when a file cannot be used.
  tls.use_certificate_chain_file(options.tlsCert);
  tls.use_private_key_file(options.tlsKey, ssl::context::pem);
}

// A TLS connection before its first byte.
class TlsStart : public Tracked, public std::enable_shared_from_this<TlsStart> {
 public:
  TlsStart(ServingThread& thread, Admission::Ticket ticket, Socket socket, std::string peer)
      : thread_(thread), ticket_(std::move(ticket)), stream_(std::move(socket)), peer_(std::move(peer)) {
    thread_.Track(this);
  }
  ~TlsStart() { thread_.Untrack(this); }

  void Start() {
    stream_.expires_after(thread_.shared.limits.idleTimeout);
    // Once StartTls returns, the lambda's copy of shared_from_this is the only owner, so the
    // object lives until this read ends.
    stream_.async_read_some(buffer_.prepare(FirstReadBytes), [self = shared_from_this()](error_code ec, std::size_t n) {
      ConnectionShared& shared = self->thread_.shared;
      if (ec) {
        if (ec == beast::error::timeout) shared.counters.timedOut.fetch_add(1, std::memory_order_relaxed);
        return self->stream_.close();
      }
      self->buffer_.commit(n);
      // A TLS place is asked for only after bytes came, so a silent client never holds one; with
      // none free the connection is closed.
      Admission::TlsPlace place = shared.admission.AdmitTls();
      if (!place) return self->stream_.close();
      StartTlsSession(self->thread_, std::move(self->ticket_), std::move(place), std::move(self->stream_),
                      std::move(self->buffer_), std::move(self->peer_));
    });
  }

  // A client whose first bytes have arrived is inside its handshake: it goes on.
  void Stop() override {
    error_code ec;
    // Closing cancels the pending first read, whose handler then sees an error that is not a
    // timeout and ends.
    if (stream_.socket().available(ec) == 0) stream_.close();
  }

 private:
  ServingThread& thread_;
  Admission::Ticket ticket_;
  PlainStream stream_;
  beast::flat_buffer buffer_;
  std::string peer_;
};

}  // namespace

std::shared_ptr<ssl::context> MakeTlsContext(const ServerOptions& options) {
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    UseTls(*tls, options);
    return tls;
  } catch (const boost::system::system_error& e) {
    // Any system_error from the context or the files becomes one OptionError naming both options.
    throw OptionError("cannot use --tls-cert " + options.tlsCert + " and --tls-key " + options.tlsKey + ": " +
                      e.code().message());
  }
}

void StartTls(ServingThread& thread, Admission::Ticket ticket, Socket socket, std::string peer) {
  std::make_shared<TlsStart>(thread, std::move(ticket), std::move(socket), std::move(peer))->Start();
}
