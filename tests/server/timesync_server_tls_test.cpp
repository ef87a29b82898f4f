// timesync-server over TLS: the framing rules hold, and the key exchange it
// offers. The real program on a loopback port.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

// CPU seconds a process has used (user and system), from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sends `bytes` over TLS and reads what comes back until the close or the time is up.
std::string TlsExchange(int port, const std::string& bytes, milliseconds limit, bool& closed,
                        std::string* cipher = nullptr, const char* offer = nullptr) {
  closed = false;
  int fd = Connect(port);
  if (fd < 0) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (offer) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, offer);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string reply;
  if (SSL_connect(ssl) == 1) {
    if (cipher) *cipher = SSL_get_cipher_name(ssl);
    for (std::size_t at = 0; at < bytes.size();) {
      int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 16384)));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (SSL_pending(ssl) == 0 && poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        break;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    closed = true;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return reply;
}

// Over TLS the same framing rules hold, and a chunk line that never ends costs
// no more than reading it.
TEST(TimesyncServerTls, BadFramingIsRefusedWithoutSpinning) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  ServerProcess server({"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--threads", "1"});
  ASSERT_NE(server.port(), 0);
  bool closed = false;
  std::string cipher;
  EXPECT_EQ(StatusLines(TlsExchange(server.port(), "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    seconds{5}, closed, &cipher)),
            std::vector<std::string>{"HTTP/1.1 200"});
  EXPECT_TRUE(cipher.find("GCM") != std::string::npos || cipher.find("CHACHA20") != std::string::npos) << cipher;
  // Suites without forward secrecy or authenticated encryption are not spoken.
  for (const char* offer : {"AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA256"}) {
    SCOPED_TRACE(offer);
    EXPECT_EQ(TlsExchange(server.port(), "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n", seconds{5}, closed, nullptr, offer),
              "");
    EXPECT_TRUE(closed);
  }
  for (const auto& [name, request] : BadFramings()) {
    SCOPED_TRACE(name);
    const double before = CpuSeconds(server.pid());
    std::string reply = TlsExchange(server.port(), request, seconds{5}, closed);
    EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 400"}) << reply;
    EXPECT_TRUE(closed);
    // A spinning thread would take seconds of CPU per request; a loaded sanitizer build needs a few hundredths.
    EXPECT_LT(CpuSeconds(server.pid()) - before, 1.0);
  }
  EXPECT_EQ(StatusLines(TlsExchange(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    seconds{5}, closed)),
            std::vector<std::string>{"HTTP/1.1 200"});
}

// With an RSA certificate the key exchange is ECDHE only: DHE, several times
// the handshake's CPU, is not offered. Asked for in TLS 1.2 as openssl
// s_client -tls1_2 -cipher asks for it.
TEST(TimesyncServerTls, RsaCertificateSpeaksEcdheOnly) {
  TestCertificate certificate(true);
  ASSERT_TRUE(certificate.made);
  ServerProcess server({"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--threads", "1"});
  ASSERT_NE(server.port(), 0);
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* offer;
    bool answered;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},  {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"DHE-RSA-AES128-GCM-SHA256", false},   {"DHE-RSA-AES256-GCM-SHA384", false},
      {"DHE-RSA-CHACHA20-POLY1305", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    bool closed = false;
    std::string cipher;
    std::string reply = TlsExchange(server.port(), request, seconds{5}, closed, &cipher, c.offer);
    EXPECT_TRUE(closed);
    if (c.answered) {
      EXPECT_EQ(StatusLines(reply), std::vector<std::string>{"HTTP/1.1 200"}) << reply;
      EXPECT_EQ(cipher, c.offer);
    } else {
      EXPECT_EQ(reply, "");
    }
  }
}

}  // namespace
