// timesync-server's idle TLS connections: the real program, connections that
// have made one request over TLS and stay open, and the resident memory each
// of them holds. (Built without the sanitizers, whose allocators keep more.)
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A client that has made its handshake and one request, and holds the connection.
struct IdleTlsClient {
  int fd = -1;
  SSL* ssl = nullptr;
  ~IdleTlsClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
  bool Open(SSL_CTX* ctx, int port) {
    static const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
    fd = Connect(port);
    if (fd < 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return false;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
      return false;
    std::string reply;
    char buf[4096];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply.rfind("HTTP/1.1 200", 0) == 0;
  }
};

// An idle TLS connection keeps its TLS state and no buffer: about 16 KiB
// (nginx's figure), where a stream that keeps its record buffers holds 75.
TEST(TimesyncServerTlsIdle, AnIdleConnectionHoldsNoBuffer) {
  constexpr int Warm = 50, Measured = 400;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < Warm + Measured + 100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, Warm + Measured + 100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  ServerProcess server({"--threads", "2", "--idle-timeout", "600", "--max-connections-per-address", "100000",
                        "--max-connections", "100000", "--tls-cert", certificate.cert, "--tls-key", certificate.key,
                        "--max-tls-connections", "100000"});
  ASSERT_NE(server.port(), 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The first connections grow what every later one reuses (the threads' heaps, the reactor's records).
  std::vector<std::unique_ptr<IdleTlsClient>> open;
  long start = 0;
  for (int i = 0; i < Warm + Measured; ++i) {
    // Each client has had its whole answer: what the server holds for it is what it keeps while idle.
    if (i == Warm) start = ResidentKib(server.pid());
    open.push_back(std::make_unique<IdleTlsClient>());
    ASSERT_TRUE(open.back()->Open(ctx.get(), server.port())) << "connection " << i;
  }
  ASSERT_GT(start, 0);
  const double perConnection = static_cast<double>(ResidentKib(server.pid()) - start) / Measured;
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
