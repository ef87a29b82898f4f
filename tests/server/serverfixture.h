// What the tests of timesync-server as a program share: requests through
// libcurl, raw loopback connections for what no well-behaved client sends,
// reading what comes back, the machine's listening queues, the bad framings,
// and a certificate made for a test. The server itself is ServerProcess
// (tests/support/serverprocess.h).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/serverprocess.h"

namespace servertest {

using namespace std::chrono;

struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  system_clock::time_point sent, received;
};

inline std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* reply) {
  static_cast<HttpReply*>(reply)->body.append(data, size * count);
  return size * count;
}

inline std::size_t AppendHeader(char* data, std::size_t size, std::size_t count, void* reply) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpReply*>(reply)->headers[name] = value;
  }
  return size * count;
}

inline HttpReply Request(const std::string& url, const std::string& method = "GET") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (method != "GET")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  reply.sent = system_clock::now();
  reply.code = curl_easy_perform(curl);
  reply.received = system_clock::now();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

inline std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = body.find("\r\n"); end != std::string::npos; end = body.find("\r\n", start)) {
    lines.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_EQ(start, body.size()) << "text after the last CR LF: " << body.substr(start);
  return lines;
}

// A raw connection, for requests no well-behaved client would send; with a
// receive window that small when one is given.
inline int Connect(int port, int receiveWindow = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before the connection, so that the window stays that small.
  if (receiveWindow > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes the connection or the time is up, or,
// with stopAfterHead, until the end of a reply's header.
inline std::string ReadUntilClosed(int fd, milliseconds limit, bool& closed, bool stopAfterHead = false) {
  std::string text;
  closed = false;
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (stopAfterHead && text.find("\r\n\r\n") != std::string::npos) break;
  }
  return text;
}

// Sends `request` whole on a new raw connection and returns what comes back
// (ReadUntilClosed); a connection refused is a test failure and an empty text.
inline std::string SendAndRead(int port, const std::string& request, milliseconds limit, bool& closed,
                               bool stopAfterHead = false) {
  closed = false;
  int fd = Connect(port);
  if (fd < 0) {
    ADD_FAILURE() << "no connection to port " << port;
    return {};
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = ReadUntilClosed(fd, limit, closed, stopAfterHead);
  close(fd);
  return reply;
}

// Resident memory of a process, from /proc, in KiB; -1 when it cannot be read.
inline long ResidentKiB(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Raises this process's descriptor limit to `wanted` (a test fails where it cannot).
inline void RaiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, wanted) << "the descriptor limit is too low for this test";
}

// The status lines ("HTTP/1.1 NNN") a text holds, in order.
inline std::vector<std::string> StatusLines(const std::string& text) {
  std::vector<std::string> found;
  for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
    found.push_back(text.substr(at, 12));
  return found;
}

// The listening sockets of this machine (IPv4), from /proc: port, connections
// waiting to be accepted, inode.
struct ListeningSocket {
  int port = 0;
  unsigned long waiting = 0;
  unsigned long inode = 0;
};

inline std::vector<ListeningSocket> ListeningSockets() {
  std::vector<ListeningSocket> found;
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return found;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned local = 0, port = 0, state = 0;
    unsigned long tx = 0, rx = 0, inode = 0;
    if (std::sscanf(line, " %*d: %x:%x %*x:%*x %x %lx:%lx %*x:%*x %*x %*u %*d %lu", &local, &port, &state, &tx, &rx,
                    &inode) == 6 &&
        state == 0x0A)
      found.push_back({static_cast<int>(port), rx, inode});
  }
  std::fclose(f);
  return found;
}

// Polls until the server has taken every connection made to `port` off its
// listening queue; false if it has not within a bound a loaded machine meets.
inline bool AllAccepted(int port) {
  auto deadline = steady_clock::now() + seconds{10};
  while (steady_clock::now() < deadline) {
    for (const auto& s : ListeningSockets())
      if (s.port == port && s.waiting == 0) return true;
    std::this_thread::sleep_for(milliseconds{10});
  }
  return false;
}

// Every request whose framing two readers could read apart, or that is no
// request at all, gets one 400 and a closed connection; what follows it (here
// a request for /metrics) is never answered.
inline std::vector<std::pair<std::string, std::string>> BadFramings() {
  const std::string inner = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /do.asp HTTP/1.1\r\nHost: x\r\n";
  auto chunked = [&](const std::string& extension) {
    return post + "Transfer-Encoding: chunked\r\n\r\n5" + extension + "\r\nhello\r\n0\r\n\r\n" + inner;
  };
  return {
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n" + inner},
      {"identity coding", post + "Transfer-Encoding: identity\r\n\r\n" + inner},
      {"quoted chunked", post + "Transfer-Encoding: \"chunked\"\r\n\r\n" + inner},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + inner},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + inner},
      {"gzip field, chunked field", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner},
      {"chunked then a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + inner},
      {"a length then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner},
      {"chunked in HTTP/1.0", "POST /do.asp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!" + inner},
      {"chunk extension over the limit", chunked(";a=" + std::string(5000, 'e'))},
      {"chunk extension past the buffer", chunked(";a=" + std::string(40000, 'e'))},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" + inner},
      {"no Host", "GET /do.asp HTTP/1.1\r\n\r\n" + inner},
      {"two Hosts", "GET /do.asp HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + inner},
      {"a bad Host", "GET /do.asp HTTP/1.1\r\nHost: x y\r\n\r\n" + inner},
      {"a Host with a path", "GET /do.asp HTTP/1.1\r\nHost: x/y\r\n\r\n" + inner},
      {"an empty IP literal as Host", "GET /do.asp HTTP/1.1\r\nHost: []\r\n\r\n" + inner},
      {"an empty IP literal with a port", "GET /do.asp HTTP/1.1\r\nHost: []:80\r\n\r\n" + inner},
      {"no IPv6 address as Host", "GET /do.asp HTTP/1.1\r\nHost: [1::2::3]\r\n\r\n" + inner},
      // The authority of a target in absolute form stands in for Host and is held to the same rules.
      {"an empty host in the target", "GET http:///do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      {"an empty IP literal in the target", "GET http://[]/do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      {"no IPv6 address in the target", "GET HTTPS://[1::2::3]:80/do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      {"userinfo in the target", "GET http://u:p@x/do.asp HTTP/1.1\r\nHost: x\r\n\r\n" + inner},
      // A field folded onto a second line: a reader that does not join the lines frames it otherwise.
      {"folded Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + inner},
      {"folded Content-Length", post + "Content-Length:\r\n\t5\r\n\r\nhello" + inner},
      {"another field folded", "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n" + inner},
      {"a folded trailer field", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Note: a\r\n b\r\n\r\n" + inner},
  };
}

// A certificate made for the test, in a folder of its own.
struct TestCertificate {
  explicit TestCertificate(bool rsa = false) {
    char name[] = "/tmp/timesync-tls-XXXXXX";
    folder = mkdtemp(name) ? name : "";
    cert = folder + "/cert.pem";
    key = folder + "/key.pem";
    made = RunProgram({"openssl", "req", "-x509", "-newkey", rsa ? "rsa:2048" : "ec", "-pkeyopt",
                       rsa ? "rsa_keygen_bits:2048" : "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                       "/CN=localhost", "-keyout", key, "-out", cert},
                      seconds{60})
               .exitCode == 0;
  }
  ~TestCertificate() { RunProgram({"rm", "-rf", folder}, seconds{10}); }
  std::string folder, cert, key;
  bool made = false;
};

}  // namespace servertest
