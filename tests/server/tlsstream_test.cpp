// The server's TLS stream over a loopback connection, against a client of
// OpenSSL's own on a thread of its own: the handshake from bytes read before
// the stream was made, a request and an answer larger than a record and than
// the socket's buffers to a slow reader, the ends a peer can give (close_notify,
// none, a record cut short, garbage, silence), and what the stream holds
// between operations (nothing) and while it writes (about one record).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "tests/server/serverfixture.h"
#include "tls.h"
#include "tlsstream.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace std::chrono;

const std::string Request = "a request of the peer's\n";

// The answer's bytes: position-dependent, so that a lost, doubled or reordered part shows.
std::string AnswerOf(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

enum class Peer {
  Polite,             // a request, the whole answer read slowly, then close_notify answered or sent
  NoCloseNotify,      // ... then the socket's end, without close_notify
  CutRecord,          // ... then the first bytes of a record, and the socket's end
  GarbageRecord,      // ... then a record no key made
  SilentAfterAnswer,  // ... then nothing
  PlainText,          // HTTP where a handshake should begin
  SilentInHandshake,  // its first flight, then nothing
};

enum class Outcome { Ok, Eof, Truncated, TlsError, Timeout, NotReached };

Outcome OutcomeOf(const error_code& ec) {
  if (!ec) return Outcome::Ok;
  if (ec == asio::error::eof) return Outcome::Eof;
  if (ec == asio::ssl::error::stream_truncated) return Outcome::Truncated;
  if (ec == beast::error::timeout) return Outcome::Timeout;
  if (ec.category() == asio::error::get_ssl_category()) return Outcome::TlsError;
  ADD_FAILURE() << "unexpected error " << ec.message();
  return Outcome::NotReached;
}

const char* NameOf(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::Eof: return "eof";
    case Outcome::Truncated: return "stream_truncated";
    case Outcome::TlsError: return "a TLS error";
    case Outcome::Timeout: return "timeout";
    case Outcome::NotReached: return "not reached";
  }
  return "?";
}

// Reads until the server closes its end (or the bound).
void WaitForClose(int fd) {
  const auto until = steady_clock::now() + seconds{30};
  char buf[4096];
  while (steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// The client's side, on its own thread: blocking OpenSSL over the descriptor.
void RunPeer(Peer peer, int fd, std::size_t answerBytes, bool serverShutsDown) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (peer == Peer::PlainText) {
    const std::string text = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  } else if (peer == Peer::SilentInHandshake) {
    // Its first flight only, made over memory so that nothing the server
    // answers can take the handshake further.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL* first = SSL_new(ctx);
    SSL_set_bio(first, in, out);
    EXPECT_EQ(SSL_get_error(first, SSL_connect(first)), SSL_ERROR_WANT_READ);
    char* flight = nullptr;
    const long size = BIO_get_mem_data(out, &flight);
    (void)!send(fd, flight, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    SSL_free(first);
  } else if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, Request.data(), static_cast<int>(Request.size()));
    // The answer read slowly, in small reads with pauses.
    std::string answer;
    char buf[1024];
    while (answer.size() < answerBytes) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      if (answer.size() % (64 * 1024) < sizeof buf) std::this_thread::sleep_for(milliseconds{2});
    }
    EXPECT_TRUE(answer == AnswerOf(answerBytes)) << "the answer came changed: " << answer.size() << " bytes";
    const char cut[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7};
    char junk[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
    std::fill(junk + 5, junk + sizeof junk, 'x');
    switch (peer) {
      case Peer::Polite:
        if (serverShutsDown) {
          EXPECT_EQ(SSL_read(ssl, buf, sizeof buf), 0);
          EXPECT_EQ(SSL_get_error(ssl, 0), SSL_ERROR_ZERO_RETURN);
        }
        SSL_shutdown(ssl);
        break;
      case Peer::NoCloseNotify: shutdown(fd, SHUT_WR); break;
      case Peer::CutRecord:
        (void)!send(fd, cut, sizeof cut, MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        break;
      case Peer::GarbageRecord: (void)!send(fd, junk, sizeof junk, MSG_NOSIGNAL); break;
      default: break;
    }
  }
  WaitForClose(fd);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificate_ = new servertest::TestCertificate();
    ASSERT_TRUE(certificate_->made);
    ServerOptions options;
    options.tlsCert = certificate_->cert;
    options.tlsKey = certificate_->key;
    context_ = new std::shared_ptr<asio::ssl::context>(MakeTlsContext(options));
  }
  static void TearDownTestSuite() {
    delete context_;
    delete certificate_;
  }
  static servertest::TestCertificate* certificate_;
  static std::shared_ptr<asio::ssl::context>* context_;
};
servertest::TestCertificate* TlsStreamTest::certificate_ = nullptr;
std::shared_ptr<asio::ssl::context>* TlsStreamTest::context_ = nullptr;

// What the server's side did, each step in turn.
struct ServerSteps {
  Outcome handshake = Outcome::NotReached, request = Outcome::NotReached, answer = Outcome::NotReached,
          end = Outcome::NotReached;
  bool firstBytesUsed = false;
  std::string requestText;
  std::size_t answered = 0;
  std::size_t heldBetween = 0;  // the most the queues held after an operation ended
  std::size_t heldWriting = 0;  // ... and while the answer was written
  steady_clock::duration endTook{};
};

TEST_F(TlsStreamTest, PeersFromPoliteToHostile) {
  struct Case {
    const char* name;
    Peer peer;
    std::size_t answerBytes;
    bool shutdown;         // the server ends with close_notify (otherwise it reads once more)
    milliseconds silence;  // the deadline for the step that meets a silent peer
    Outcome handshake, end;
  } cases[] = {
      {"a request, a short answer, close_notify from the server", Peer::Polite, 300, true, {}, Outcome::Ok,
       Outcome::Ok},
      {"an answer of many records to a slow reader, then close_notify", Peer::Polite, 1 << 20, true, {},
       Outcome::Ok, Outcome::Ok},
      {"close_notify from the peer", Peer::Polite, 300, false, {}, Outcome::Ok, Outcome::Eof},
      {"the socket's end without close_notify", Peer::NoCloseNotify, 300, false, {}, Outcome::Ok,
       Outcome::Truncated},
      {"a record cut short", Peer::CutRecord, 300, false, {}, Outcome::Ok, Outcome::Truncated},
      {"a record no key made", Peer::GarbageRecord, 300, false, {}, Outcome::Ok, Outcome::TlsError},
      {"silent after its answer", Peer::SilentAfterAnswer, 300, false, milliseconds{300}, Outcome::Ok,
       Outcome::Timeout},
      {"plain HTTP instead of a handshake", Peer::PlainText, 0, false, {}, Outcome::TlsError, Outcome::NotReached},
      {"silent inside its handshake", Peer::SilentInHandshake, 0, false, milliseconds{300}, Outcome::Timeout,
       Outcome::NotReached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small receive buffer: a large answer has to wait for the reader.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Socket accepted(io.get_executor());
    acceptor.accept(accepted);
    std::thread client(RunPeer, c.peer, fd, c.answerBytes, c.shutdown);

    ServerSteps run;
    PlainStream plain(std::move(accepted));
    beast::flat_buffer first;
    std::optional<TlsStream> stream;
    std::string request(Request.size(), '\0');
    const std::string answer = AnswerOf(c.answerBytes);
    asio::steady_timer sampler(io);
    bool writing = false;
    // What the stream holds allocated; between operations only for bytes it
    // has read and not yet used (a request that came with the handshake's end).
    auto held = [&](std::size_t& most) {
      if (&most == &run.heldWriting || stream->Buffered() == 0) most = std::max(most, stream->BufferCapacity());
    };
    std::function<void()> sample = [&] {
      if (!writing) return;
      held(run.heldWriting);
      sampler.expires_after(microseconds{200});
      sampler.async_wait([&](error_code ec) {
        if (!ec) sample();
      });
    };
    auto lowest = [&]() -> PlainStream& { return beast::get_lowest_layer(*stream); };
    auto finish = [&](error_code ec) {
      run.end = OutcomeOf(ec);
      held(run.heldBetween);
      lowest().close();
    };
    steady_clock::time_point endBegan;
    auto end = [&] {
      endBegan = steady_clock::now();
      lowest().expires_after(c.silence.count() ? c.silence : milliseconds{20000});
      if (c.shutdown) return stream->async_shutdown([&](error_code ec) {
        run.endTook = steady_clock::now() - endBegan;
        finish(ec);
      });
      stream->async_read_some(asio::buffer(request), [&](error_code ec, std::size_t) {
        run.endTook = steady_clock::now() - endBegan;
        finish(ec);
      });
    };
    auto write = [&] {
      writing = true;
      sample();
      asio::async_write(*stream, asio::buffer(answer), [&](error_code ec, std::size_t n) {
        writing = false;
        run.answer = OutcomeOf(ec);
        run.answered = n;
        held(run.heldBetween);
        if (ec) return lowest().close();
        end();
      });
    };
    // As a TLS connection starts: its first bytes read on the plain stream.
    plain.expires_after(seconds{20});
    plain.async_read_some(first.prepare(1024), [&](error_code ec, std::size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      first.commit(n);
      stream.emplace(std::move(plain), **context_);
      lowest().expires_after(c.silence.count() ? c.silence : milliseconds{20000});
      stream->async_handshake(asio::ssl::stream_base::server, first.data(), [&](error_code ec, std::size_t used) {
        run.handshake = OutcomeOf(ec);
        run.firstBytesUsed = used == first.size();
        held(run.heldBetween);
        if (ec) return lowest().close();
        lowest().expires_after(seconds{20});
        asio::async_read(*stream, asio::buffer(request), [&](error_code ec, std::size_t) {
          run.request = OutcomeOf(ec);
          run.requestText = request;
          held(run.heldBetween);
          if (ec) return lowest().close();
          write();
        });
      });
    });
    io.run_for(seconds{60});
    client.join();
    close(fd);

    EXPECT_EQ(run.handshake, c.handshake) << NameOf(run.handshake);
    EXPECT_EQ(run.end, c.end) << NameOf(run.end);
    if (c.handshake == Outcome::Ok) {
      EXPECT_TRUE(run.firstBytesUsed);
      EXPECT_EQ(run.requestText, Request);
      EXPECT_EQ(run.answer, Outcome::Ok);
      EXPECT_EQ(run.answered, c.answerBytes);
    }
    // Between operations, with nothing read ahead, the stream holds no buffer;
    // while it writes, about one record.
    EXPECT_EQ(run.heldBetween, 0u);
    EXPECT_LE(run.heldWriting, 40u * 1024);
    // A silent peer is closed at its deadline: after it, and well before the bound.
    if (c.silence.count() && c.end == Outcome::Timeout) {
      EXPECT_GE(run.endTook, c.silence);
      EXPECT_LT(run.endTook, seconds{10});
    }
  }
}

}  // namespace
