// timesync-server over TLS: the framing rules hold, and the key exchange it
// offers. The real program on a loopback port.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The connections closed by a deadline, as /metrics tells them (-1: not told).
long TimedOut(int port) {
  bool closed = false;
  const std::string metrics =
      TlsExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", seconds{5}, closed);
  const std::string name = "timesync_connections_timed_out_total ";
  const auto at = metrics.find("\n" + name);
  return at == std::string::npos ? -1 : std::stol(metrics.substr(at + 1 + name.size()));
}

// A TLS client that goes silent is closed by a deadline, and counted once
// however many of the connection's deadlines end together.
TEST(TimesyncServerTls, EachSilentClientIsCountedOnce) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made);
  ServerProcess server({"--tls-cert", certificate.cert, "--tls-key", certificate.key, "--idle-timeout", "1",
                        "--header-timeout", "1"});
  ASSERT_NE(server.port(), 0);
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string plaintext;  // sent over TLS after the handshake
    std::string raw;        // then sent as it is: the start of a record
    std::vector<std::string> statuses;
  } cases[] = {
      {"nothing after the handshake", "", "", {}},
      {"a request, then nothing", request, "", {"HTTP/1.1 200"}},
      {"a request's first bytes", "GET /do", "", {"HTTP/1.1 408"}},
      {"a record's first bytes after the handshake", "", std::string("\x17\x03\x03", 3), {}},
      {"a request, then a record's first bytes", request, std::string("\x17\x03\x03", 3), {"HTTP/1.1 200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = TimedOut(server.port());
    ASSERT_GE(before, 0);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    if (!c.plaintext.empty()) SSL_write(ssl, c.plaintext.data(), static_cast<int>(c.plaintext.size()));
    std::string reply;
    if (!c.statuses.empty()) {
      // Its answer first, so that what follows reaches a connection waiting for its next request.
      const auto deadline = steady_clock::now() + seconds{5};
      while (reply.find("\r\n\r\n") == std::string::npos && steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (SSL_pending(ssl) == 0 && poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    send(fd, c.raw.data(), c.raw.size(), MSG_NOSIGNAL);
    bool closed = false;
    ReadUntilClosed(fd, seconds{10}, closed);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusLines(reply), c.statuses) << reply;
    // Counted as the connection closes, perhaps just after the client sees the close.
    long after = TimedOut(server.port());
    for (auto until = steady_clock::now() + seconds{5}; after <= before && steady_clock::now() < until;)
      after = TimedOut(server.port());
    EXPECT_EQ(after, before + 1);
  }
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
