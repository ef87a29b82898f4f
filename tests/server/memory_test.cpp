// What timesync-server holds for its connections, the real program with
// hundreds or thousands of idle keep-alive connections (plain and over TLS):
// an idle TLS connection keeps no buffer, and the memory of connections that
// have closed is given back. (Built without the sanitizers, whose allocators
// keep freed memory by design.)
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

// One idle keep-alive connection after one request, plain or over TLS.
struct HeldConnection {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~HeldConnection() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  // Connects, asks for /do.asp and reads the answer's status line; false when
  // no 200 came.
  bool Open(int port, bool tls) {
    static const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
    fd = Connect(port);
    if (fd < 0) return false;
    if (!tls) {
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
      bool closed = false;
      return ReadUntilClosed(fd, seconds{10}, closed, true).rfind("HTTP/1.1 200", 0) == 0;
    }
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return false;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
      return false;
    std::string reply;
    char buf[4096];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply.rfind("HTTP/1.1 200", 0) == 0;
  }
};

TEST(TimesyncServerMemory, ClosedConnectionsMemoryIsGivenBack) {
  struct Case {
    const char* name;
    bool tls;
    int connections;
  } cases[] = {
      {"plain", false, 5000}, {"TLS", true, 400},  // each holds its TLS state (about 75 KiB)
  };
  ASSERT_NO_FATAL_FAILURE(RaiseOwnDescriptorLimit(5100));
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two threads, as a small deployment has; the client's connections all from one address.
    std::vector<std::string> args = {
        "--threads",         "2",     "--idle-timeout", "600", "--max-connections-per-address", "100000",
        "--max-connections", "100000"};
    if (c.tls)
      args.insert(args.end(),
                  {"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--max-tls-connections", "100000"});
    ServerProcess server(args);
    ASSERT_NE(server.port(), 0);
    {
      HeldConnection first;
      ASSERT_TRUE(first.Open(server.port(), c.tls));
    }
    std::this_thread::sleep_for(milliseconds{300});
    const long start = ResidentKiB(server.pid());
    ASSERT_GT(start, 0);

    std::vector<std::unique_ptr<HeldConnection>> open;
    for (int i = 0; i < c.connections; ++i) {
      open.push_back(std::make_unique<HeldConnection>());
      ASSERT_TRUE(open.back()->Open(server.port(), c.tls)) << "connection " << i;
    }
    const long held = ResidentKiB(server.pid()) - start;
    // A connection costs over a KiB while it is open.
    EXPECT_GT(held, c.connections / 2) << "KiB above the start with " << c.connections << " open";

    open.clear();
    // Given back within a few seconds (it looks each second). What stays is
    // the record Asio keeps for each socket, for the next one (about 0.2 KiB),
    // and at most a third of the rest (pages that other allocations still
    // hold). Kept whole, all of it stayed.
    const long records = c.connections / 5;
    const long mayStay = records + (held - records) / 3;
    long after = 0;
    const auto deadline = steady_clock::now() + seconds{20};
    do {
      std::this_thread::sleep_for(milliseconds{200});
      after = ResidentKiB(server.pid()) - start;
    } while (after > mayStay && steady_clock::now() < deadline);
    EXPECT_LE(after, mayStay) << "KiB above the start: " << held << " with " << c.connections << " open, " << after
                              << " after they closed";
    // And the server serves on.
    HeldConnection last;
    EXPECT_TRUE(last.Open(server.port(), c.tls));
  }
}

// An idle TLS connection keeps its TLS state and no buffer: about 16 KiB
// (nginx's figure), where a stream that keeps its record buffers holds 75.
TEST(TimesyncServerTlsIdle, AnIdleConnectionHoldsNoBuffer) {
  constexpr int Warm = 50, Measured = 400;
  ASSERT_NO_FATAL_FAILURE(RaiseOwnDescriptorLimit(Warm + Measured + 100));
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  ServerProcess server({"--threads", "2", "--idle-timeout", "600", "--max-connections-per-address", "100000",
                        "--max-connections", "100000", "--tls-cert", certificate.cert, "--tls-key", certificate.key,
                        "--max-tls-connections", "100000"});
  ASSERT_NE(server.port(), 0);
  // The first connections grow what every later one reuses (the threads' heaps, the reactor's records).
  std::vector<std::unique_ptr<HeldConnection>> open;
  long start = 0;
  for (int i = 0; i < Warm + Measured; ++i) {
    // Each client has had its whole answer: what the server holds for it is what it keeps while idle.
    if (i == Warm) start = ResidentKiB(server.pid());
    open.push_back(std::make_unique<HeldConnection>());
    ASSERT_TRUE(open.back()->Open(server.port(), true)) << "connection " << i;
  }
  ASSERT_GT(start, 0);
  const double perConnection = static_cast<double>(ResidentKiB(server.pid()) - start) / Measured;
  EXPECT_LT(perConnection, 32.0) << "KiB resident per idle TLS connection";
  // And each of them is still served.
  for (auto& client : open) {
    static const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(client->ssl, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string reply;
    char buf[4096];
    for (int n; (n = SSL_read(client->ssl, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  }
}

}  // namespace
