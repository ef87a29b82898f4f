// timesync-server as an attacker meets it: the caps on requests and
// connections, and the deadlines. The real program on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/serverfixture.h"

namespace {

using namespace std::chrono;
using namespace servertest;

// The server's metrics once they count `open` connections, or the last asked
// for when `limit` has passed.
std::string MetricsOnceOpen(const ServerProcess& server, int open, milliseconds limit) {
  const std::string wanted = "timesync_open_connections " + std::to_string(open) + "\n";
  const auto deadline = steady_clock::now() + limit;
  std::string metrics = Request(server.url("/metrics")).body;
  while (metrics.find(wanted) == std::string::npos && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds{20});
    metrics = Request(server.url("/metrics")).body;
  }
  return metrics;
}

TEST(TimesyncServerLimits, OversizedRequestsAreRefused) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  std::string many_headers;
  for (int i = 0; i < 500; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": a\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"long request line", "GET /do.asp?" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"long header line", "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 400"},
      {"too many headers", "GET /do.asp HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", "HTTP/1.1 431"},
      {"unknown method", "BREW /do.asp HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"within limits", "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"an empty line first", "\r\nGET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"absolute form", "GET http://x/do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string reply = SendAndRead(server.port(), c.request, seconds{3}, closed, true);
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply.substr(0, 80);
  }
}

TEST(TimesyncServerLimits, SilentConnectionIsClosed) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  // All at once, so that the server's timeouts are waited for only once. A
  // connection that sends nothing is closed at the idle timeout (5 s); a request
  // begun and not finished within the request deadline (5 s from its first byte)
  // is answered 408 and closed.
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
    seconds closedWithin;
    const char* reply;  // the start of what is sent before the close
    std::string later{};  // sent 4 s after the first bytes
    int fd = -1;
  } cases[] = {
      {"sends nothing", "", seconds{8}, ""},
      {"stops inside the request line", "GET /do.a", seconds{8}, "HTTP/1.1 408"},
      {"stops inside the headers", "GET /do.asp HTTP/1.1\r\nHost: x\r\nAccept", seconds{8}, "HTTP/1.1 408"},
      {"stops after a full request line", "GET /do.asp HTTP/1.1\r\n", seconds{8}, "HTTP/1.1 408"},
      // Read again as 1.1, the line keeps the deadline of its first byte.
      {"a later minor version's line in pieces", "G", seconds{8}, "HTTP/1.1 408", "ET /do.asp HTTP/1.2\r\n"},
  };
  auto opened = steady_clock::now();
  for (auto& c : cases) {
    c.fd = Connect(server.port());
    ASSERT_GE(c.fd, 0) << c.name;
    send(c.fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
  }
  // The client's own pace, not a wait for the server.
  std::this_thread::sleep_until(opened + seconds{4});
  for (auto& c : cases) send(c.fd, c.later.data(), c.later.size(), MSG_NOSIGNAL);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    std::string reply =
        ReadUntilClosed(c.fd, duration_cast<milliseconds>(seconds{15} - (steady_clock::now() - opened)), closed);
    close(c.fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply.substr(0, 80);
    if (!*c.reply) {
      EXPECT_EQ(reply, "");
    }
    EXPECT_LE(steady_clock::now() - opened, c.closedWithin);
  }
}

// Idle clients each hold a connection; over a thousand of them, past select()'s
// 1024 descriptors, must neither stop new requests being answered promptly nor
// be held beyond the server's timeout.
TEST(TimesyncServerLimits, ManyIdleConnectionsStillLeaveRequestsAnswered) {
  constexpr int Idle = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < Idle + 100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(Idle + 100)) << "the descriptor limit is too low for this test";

  ServerProcess server({"--max-connections-per-address", "2000"});
  ASSERT_NE(server.port(), 0);
  const auto opened = steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < Idle; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  ASSERT_LT(steady_clock::now() - opened, seconds{4}) << "opening took too long for the rest to be meaningful";

  // While every one of them is still open (the server's idle timeout is 5 s). A
  // server that made new requests wait for idle connections would answer only
  // after that timeout; the bound leaves room for a sanitizer build beside other
  // tests.
  for (int i = 0; i < 20; ++i) {
    HttpReply reply = Request(server.url("/do.asp"));
    EXPECT_EQ(reply.code, CURLE_OK) << i;
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_LT(reply.received - reply.sent, milliseconds{1500}) << i;
  }
  EXPECT_LT(steady_clock::now() - opened, seconds{5}) << "the requests came after the idle ones could be dropped";

  // Then each idle one is closed by the server, none held.
  std::vector<pollfd> waiting;
  for (int fd : idle) waiting.push_back({fd, POLLIN, 0});
  const auto deadline = opened + seconds{12};
  while (!waiting.empty() && steady_clock::now() < deadline) {
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = waiting.size(); k-- > 0;) {
      if (!waiting[k].revents) continue;
      char buf[256];
      if (recv(waiting[k].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        close(waiting[k].fd);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " idle connections still open 12 s after they were opened";
  for (const pollfd& p : waiting) close(p.fd);
}

// A raw connection from a chosen loopback address (127.0.0.0/8 is all local).
int ConnectFrom(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// How many times a text holds a string (answers: "HTTP/1.1 NNN").
std::ptrdiff_t CountOf(const std::string& text, const std::string& what) {
  std::ptrdiff_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends `total` bytes made by `chunk` as fast as the server takes them, while
// reading; stops at the server's answer or close. What came back is returned.
std::string Flood(int fd, const std::string& start, const std::string& chunk, std::size_t total, bool& answered) {
  std::string reply;
  std::size_t sent = 0;
  std::string pending = start;
  answered = false;
  auto deadline = steady_clock::now() + seconds{60};
  while (steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.find("\r\n\r\n") != std::string::npos) {
        answered = true;
        break;
      }
    }
    if ((p.revents & POLLOUT) && sent < total) {
      if (pending.empty()) pending = chunk;
      ssize_t n = send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        sent += static_cast<std::size_t>(n);
      }
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
  }
  return reply;
}

// An endless request line or header is refused at the limit, and the server
// holds no more of it than that.
TEST(TimesyncServerLimits, EndlessLineOrHeaderIsRefusedWithMemoryBounded) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  const long before = ResidentKiB(server.pid());
  ASSERT_GT(before, 0);
  constexpr std::size_t Flooded = 64u << 20;  // far beyond any limit
  struct Case {
    const char* name;
    std::string start, chunk;
    const char* statusLine;
  } cases[] = {
      {"request line without an end", "GET /do.asp?", std::string(65536, 'a'), "HTTP/1.1 414"},
      {"header lines without an end", "GET /do.asp HTTP/1.1\r\nHost: x\r\n", "X-Filler: " + std::string(88, 'b') + "\r\n",
       "HTTP/1.1 431"},
      {"one header line without an end", "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Long: ", std::string(65536, 'c'),
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    bool answered = false;
    std::string reply = Flood(fd, c.start, c.chunk, Flooded, answered);
    close(fd);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply.substr(0, 80);
    // A few MiB for a sanitizer's bookkeeping; the flood itself is 64 MiB.
    EXPECT_LT(ResidentKiB(server.pid()) - before, 16 * 1024) << "KiB resident before: " << before;
  }
  EXPECT_EQ(Request(server.url("/do.asp")).status, 200);
}

// A request's body is read before the answer, so that nothing inside it is ever
// taken for a request of its own.
TEST(TimesyncServerLimits, RequestInsideABodyIsNeverAnswered) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  const std::string inner = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", inner.size());
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> statuses;  // every answer on the connection
    bool closed;                        // the server ends the connection after them
  } cases[] = {
      {"length-framed body", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) +
                                 "\r\n\r\n" + inner,
       {"HTTP/1.1 405"}, false},
      {"chunked body", "POST /do.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           std::string(chunk_size) + "\r\n" + inner + "\r\n0\r\n\r\n",
       {"HTTP/1.1 405"}, false},
      {"both framings", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            std::string(chunk_size) + "\r\n" + inner + "\r\n0\r\n\r\n",
       {"HTTP/1.1 400"}, true},
      {"body over the limit", "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + inner,
       {"HTTP/1.1 413"}, true},
      {"GET with a body", "GET /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) +
                              "\r\n\r\n" + inner,
       {"HTTP/1.1 200"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // Long enough for a second answer to come, were the body read as a request.
    std::string reply = SendAndRead(server.port(), c.request, seconds{2}, closed);
    EXPECT_EQ(StatusLines(reply), c.statuses) << reply;
    EXPECT_EQ(closed, c.closed);
  }

  // The answer waits for the whole body.
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /do.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(fd, milliseconds{700}, closed, true), "") << "answered before the body came";
  send(fd, "0123456789", 10, MSG_NOSIGNAL);
  EXPECT_EQ(StatusLines(ReadUntilClosed(fd, seconds{5}, closed, true)), std::vector<std::string>{"HTTP/1.1 405"});
  close(fd);
}

// Clients that send a byte now and then are closed when the request's deadline
// ends, counted from its first byte, and meanwhile others are answered.
TEST(TimesyncServerLimits, DrippingClientsAreClosedAtTheDeadline) {
  constexpr int Drippers = 200;
  RaiseOwnDescriptorLimit(Drippers + 100);
  ServerProcess server({"--header-timeout", "2", "--idle-timeout", "30", "--max-connections-per-address", "1000"});
  ASSERT_NE(server.port(), 0);
  std::vector<int> fds;
  for (int i = 0; i < Drippers; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'd') + "\r\n\r\n";
  const auto first_byte = steady_clock::now();
  std::vector<steady_clock::time_point> closed_at(fds.size());
  std::size_t open = fds.size();
  std::size_t at = 0;
  int answered = 0;
  // One byte to each every 250 ms: the whole request would take 60 s.
  while (open > 0 && steady_clock::now() - first_byte < seconds{20}) {
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (closed_at[k] != steady_clock::time_point{}) continue;
      char buf[256];
      ssize_t n = recv(fds[k], buf, sizeof buf, MSG_DONTWAIT);
      bool gone = n == 0 || (n < 0 && errno != EAGAIN) ||
                  send(fds[k], &request[at % request.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 408", 0) != 0)
        ADD_FAILURE() << "a dripping client was answered: " << std::string(buf, static_cast<std::size_t>(n));
      if (n > 0) gone = true;  // its 408: the close follows
      if (gone) {
        closed_at[k] = steady_clock::now();
        --open;
      }
    }
    ++at;
    HttpReply reply = Request(server.url("/do.asp"));
    EXPECT_EQ(reply.status, 200);
    answered += reply.status == 200;
    std::this_thread::sleep_for(milliseconds{250});
  }
  EXPECT_EQ(open, 0u) << "dripping clients still open 20 s after their first byte";
  for (std::size_t k = 0; k < fds.size(); ++k) {
    close(fds[k]);
    if (closed_at[k] == steady_clock::time_point{}) continue;
    // Not before the deadline; after it, within what a loaded machine needs.
    EXPECT_GE(closed_at[k] - first_byte, milliseconds{1900}) << k;
    EXPECT_LE(closed_at[k] - first_byte, seconds{10}) << k;
  }
  EXPECT_GT(answered, 0);
}

// Ten thousand connections that send nothing cost the others nothing.
TEST(TimesyncServerLimits, RequestBesideTenThousandIdleConnectionsIsAnswered) {
  constexpr int Idle = 10000;
  RaiseOwnDescriptorLimit(Idle + 200);
  ServerProcess server({"--idle-timeout", "120", "--max-connections-per-address", "20000"});
  ASSERT_NE(server.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < Idle; ++i) {
    int fd = Connect(server.port());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(Idle));
  // Every one of them accepted and still open.
  const std::string metrics = MetricsOnceOpen(server, Idle + 1, seconds{10});
  EXPECT_NE(metrics.find("timesync_open_connections " + std::to_string(Idle + 1) + "\n"), std::string::npos)
      << metrics;
  for (int i = 0; i < 20; ++i) {
    HttpReply reply = Request(server.url("/do.asp"));
    EXPECT_EQ(reply.status, 200) << i;
    // A quiet machine needs about a millisecond.
    EXPECT_LT(reply.received - reply.sent, milliseconds{1000}) << i;
  }
  for (int fd : idle) close(fd);
}

TEST(TimesyncServerLimits, ConnectionCapsCloseTheExtraOnesAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int held;                // connections that fill the cap
    const char* overFrom;   // a further connection from here is closed at once
    const char* otherFrom;  // while one from here is answered ("" : none is)
    const char* counted;     // the counter of connections closed at once
  } cases[] = {
      {"open connections", {"--max-connections", "5", "--max-connections-per-address", "100"}, 5, "127.0.0.1", "",
       "timesync_connections_refused_total{reason=\"max-connections\"} "},
      {"per client address", {"--max-connections-per-address", "3"}, 3, "127.0.0.1", "127.0.0.2",
       "timesync_connections_refused_total{reason=\"max-connections-per-address\"} "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.args);
    ASSERT_NE(server.port(), 0);
    std::vector<int> held;
    for (int i = 0; i < c.held; ++i) held.push_back(ConnectFrom(server.port(), "127.0.0.1"));
    // The cap counts a connection once the server has taken it off the queue.
    EXPECT_TRUE(AllAccepted(server.port()));
    int over = ConnectFrom(server.port(), c.overFrom);
    ASSERT_GE(over, 0);
    std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
    send(over, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(over, seconds{3}, closed), "");
    EXPECT_TRUE(closed);
    close(over);
    if (*c.otherFrom) {
      int other = ConnectFrom(server.port(), c.otherFrom);
      send(other, request.data(), request.size(), MSG_NOSIGNAL);
      EXPECT_EQ(StatusLines(ReadUntilClosed(other, seconds{3}, closed, true)), std::vector<std::string>{"HTTP/1.1 200"});
      close(other);
    }
    // A place that comes free is taken again.
    close(held.back());
    held.pop_back();
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
      answered = Request(server.url("/do.asp")).status == 200;
      if (!answered) std::this_thread::sleep_for(milliseconds{100});
    }
    EXPECT_TRUE(answered);
    for (int fd : held) close(fd);
    HttpReply metrics;
    for (int i = 0; i < 50 && metrics.status != 200; ++i) {
      metrics = Request(server.url("/metrics"));
      if (metrics.status != 200) std::this_thread::sleep_for(milliseconds{100});
    }
    auto at = metrics.body.find(c.counted);
    ASSERT_NE(at, std::string::npos) << metrics.body;
    EXPECT_GE(std::stol(metrics.body.substr(at + std::strlen(c.counted))), 1) << metrics.body;
  }
}

// A connection's own limits: so many requests, so long idle, so long for an
// answer the client does not take.
TEST(TimesyncServerLimits, ConnectionsEndAtTheirLimits) {
  const std::string request = "GET /do.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    SCOPED_TRACE("requests per connection");
    ServerProcess server({"--max-requests-per-connection", "3"});
    ASSERT_NE(server.port(), 0);
    int fd = Connect(server.port());
    std::string four = request + request + request + request;
    send(fd, four.data(), four.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(reply).size(), 3u) << reply;
    EXPECT_EQ(CountOf(reply, "Connection: close\r\n"), 1) << reply;
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("idle after an answer");
    ServerProcess server({"--idle-timeout", "1"});
    ASSERT_NE(server.port(), 0);
    int fd = Connect(server.port());
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool closed = false;
    auto sent = steady_clock::now();
    std::string reply = ReadUntilClosed(fd, seconds{8}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(reply).size(), 1u) << reply;
    EXPECT_TRUE(closed);
    EXPECT_GE(steady_clock::now() - sent, milliseconds{900});
  }
  {
    SCOPED_TRACE("idle counted from each answer anew");
    ServerProcess server({"--idle-timeout", "2"});
    ASSERT_NE(server.port(), 0);
    int fd = Connect(server.port());
    // A request every half second for more than twice the idle time: no wait
    // between them comes near it, and the connection stays.
    std::string replies;
    bool closed = false;
    for (int i = 0; i < 10 && !closed; ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds{500});
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      replies += ReadUntilClosed(fd, seconds{5}, closed, true);
    }
    auto last = steady_clock::now();
    replies += ReadUntilClosed(fd, seconds{10}, closed);
    close(fd);
    EXPECT_EQ(StatusLines(replies).size(), 10u) << replies;
    EXPECT_TRUE(closed);
    EXPECT_GE(steady_clock::now() - last, milliseconds{1900});
  }
  {
    SCOPED_TRACE("a client that asked to close");
    ServerProcess server({});
    ASSERT_NE(server.port(), 0);
    // It gets its answer, and the server lets the connection go at once
    // rather than read on until the client closes its end (up to 2 s): while
    // the client holds it, the only connection open is the one that asks.
    int fd = Connect(server.port());
    const std::string closing = "GET /do.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, closing.data(), closing.size(), MSG_NOSIGNAL);
    const auto sent = steady_clock::now();
    bool closed = false;
    std::string reply = ReadUntilClosed(fd, seconds{5}, closed);
    EXPECT_EQ(StatusLines(reply).size(), 1u) << reply;
    EXPECT_TRUE(closed);
    const std::string metrics = MetricsOnceOpen(server, 1, duration_cast<milliseconds>(milliseconds{1500} - (steady_clock::now() - sent)));
    close(fd);
    EXPECT_NE(metrics.find("timesync_open_connections 1\n"), std::string::npos) << metrics;
  }
  {
    SCOPED_TRACE("a client that asked to close, reading slowly, then a stray CR LF");
    ServerProcess server({});
    ASSERT_NE(server.port(), 0);
    // Its window smaller than the answer, so that the answer's end is still
    // in the server's socket when the CR LF comes: the connection is not
    // reset under it, and the client reads the whole answer.
    const int fd = Connect(server.port(), 2048);
    ASSERT_GE(fd, 0);
    const std::string page = "GET /soft/002.htm HTTP/1.0\r\n\r\n";
    send(fd, page.data(), page.size(), MSG_NOSIGNAL);
    // Until the server has let the connection go, or it holds it on (reading what comes).
    MetricsOnceOpen(server, 1, seconds{1});
    send(fd, "\r\n", 2, MSG_NOSIGNAL);
    std::string reply;
    bool reset = false;
    const auto deadline = steady_clock::now() + seconds{10};
    while (steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        reset = n < 0;
        break;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    EXPECT_FALSE(reset) << std::strerror(errno);
    const auto head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << reply;
    const auto length = reply.find("Content-Length: ");
    ASSERT_LT(length, head) << reply.substr(0, head);
    EXPECT_EQ(reply.size() - head - 4, std::stoul(reply.substr(length + 16))) << reply.substr(0, head);
  }
  {
    SCOPED_TRACE("answers not taken");
    ServerProcess server({"--write-timeout", "1", "--max-requests-per-connection", "100000000"});
    ASSERT_NE(server.port(), 0);
    const int fd = Connect(server.port(), 4096);
    ASSERT_GE(fd, 0);
    // Requests for the product page, never reading the answers: the server's
    // writes fill the buffers and stop.
    std::string page = "GET /soft/002.htm HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string many;
    for (int i = 0; i < 100; ++i) many += page;
    bool ended = false;
    auto deadline = steady_clock::now() + seconds{30};
    while (!ended && steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) > 0 && send(fd, many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        ended = true;
      if (p.revents & (POLLERR | POLLHUP)) ended = true;
    }
    close(fd);
    EXPECT_TRUE(ended) << "the connection was not closed";
    HttpReply metrics = Request(server.url("/metrics"));
    EXPECT_EQ(metrics.body.find("timesync_connections_timed_out_total 0\n"), std::string::npos) << metrics.body;
  }
}

}  // namespace
