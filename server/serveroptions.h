// Command-line options of timesync-server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

enum class AnswerCharset { Gbk, Utf8 };

// What one connection may cost the server, and how long it may take.
struct ConnectionLimits {
  // From the first byte of a request to its last header byte (and again for
  // its body), however slowly the bytes come; then the connection is closed.
  std::chrono::milliseconds headerTimeout{5000};
  // A connection waiting for its first or next request.
  std::chrono::milliseconds idleTimeout{5000};
  // An answer the client does not take.
  std::chrono::milliseconds writeTimeout{5000};
  std::size_t maxRequestLine = 8192;   // longer: 414
  std::size_t maxHeaderLine = 8192;    // one header field longer: 400
  std::size_t maxHeaderBytes = 16384;  // request line and header together, longer: 431
  std::size_t maxHeaderCount = 100;    // more fields: 431
  std::size_t maxBodyBytes = 8192;     // longer: 413
  std::size_t maxRequestsPerConnection = 1000;
  std::size_t maxConnections = 20000;              // beyond it: accepted and closed at once
  std::size_t maxConnectionsPerAddress = 64;     // the same, per client address (IPv6: per prefix)
  std::size_t ipv6Prefix = 64;                        // IPv6 clients counted together by this many leading bits
  std::size_t maxTlsConnections = 4096;             // connections past their first byte over TLS
};

// Roughtime beside the HTTP service: off unless --roughtime-listen is given or
// systemd passes sockets named "roughtime".
struct RoughtimeOptions {
  std::string host;
  int port = 2002;
  bool listenGiven = false;  // --roughtime-listen was on the command line
  std::string keyFile;       // --roughtime-key: the long-term Ed25519 key (PEM)
  bool printPublicKey = false;
  // The datagram and the listening stream socket systemd passed under the
  // name "roughtime"; -1 when none was passed.
  int passedUdp = -1;
  int passedTcp = -1;
  std::size_t maxConnections = 1024;  // TCP connections held at once; more are closed at once
  std::size_t batchSize = 64;         // requests signed under one Merkle root at most
  std::chrono::microseconds batchWindow{1000};  // how long a batch waits for more after its first request

  bool enabled() const { return listenGiven || passedUdp >= 0; }
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8086;
  bool listenGiven = false;  // --listen was on the command line
  // A listening socket passed by systemd (socket activation), served instead
  // of binding host:port; -1 when none was passed.
  int passedSocket = -1;
  std::string zone = "Asia/Shanghai";  // an IANA name, or "local" for the machine's own zone
  // The answer's line 1 is the time `shift` from now, with milliseconds unless
  // told otherwise. The program shows the time it stored plus one second per tick
  // and sets the clock one second past the shown time; half a second back puts
  // the clock it sets, on average, on the true time (docs/performance.md).
  std::chrono::milliseconds shift{-500};
  bool milliseconds = true;
  std::optional<std::int32_t> offset;  // line 2 of the answer; none by default
  std::optional<std::string> notice;   // line 3 of the answer, UTF-8 as given
  AnswerCharset charset = AnswerCharset::Gbk;

  unsigned threads = 0;            // 0: one per core
  bool trustLocalClock = false;  // serve the time even when the kernel calls the clock unsynchronized
  std::string tlsCert, tlsKey;   // both or neither: HTTPS
  ConnectionLimits limits;
  RoughtimeOptions roughtime;
  std::size_t logQueue = 16384;  // request log lines held for a slow reader; more are dropped
  // After SIGTERM or SIGINT: how long answers in flight may take before the end.
  std::chrono::milliseconds shutdownGrace{5000};

  bool help = false;
  std::string usage;  // the --help text, when help is set
};

// Thrown for anything the command line gets wrong; what() is the message for the user.
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

ServerOptions ParseServerOptions(const std::vector<std::string>& args);

// Takes the listening socket systemd passed (LISTEN_FDS, for this process's
// LISTEN_PID) into options.passedSocket, and clears those variables. Throws
// OptionError unless it is exactly one listening TCP socket (IPv4 or IPv6),
// or when --listen was given as well. Without passed sockets nothing changes.
// Descriptors named "roughtime" (FileDescriptorName= in the socket unit) go to
// options.roughtime instead: one UDP socket and at most one listening TCP
// socket, only with --roughtime-key and without --roughtime-listen.
void TakePassedSocket(ServerOptions& options);

// Makes the process's local time the given zone ("local" keeps the machine's own).
// Throws OptionError for a zone that /usr/share/zoneinfo does not hold, and for
// one (the machine's own too) whose data counts leap seconds.
void UseTimeZone(const std::string& zone);
