// timesync-server's Roughtime side as its clients meet it: the real program on
// loopback (UDP and TCP), every answer checked against the long-term public key
// with the same rules a client applies; and the server driven in this process
// where a clock state is needed that this machine cannot be put in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "roughtime/roughtime.h"
#include "roughtimekey.h"
#include "roughtimeserver.h"
#include "tests/support/serverprocess.h"

namespace {

using namespace std::chrono;
using roughtime::Bytes;
using roughtime::ByteView;

// --- keys and files -----------------------------------------------------

struct TempFolder {
  // mkdtemp replaces the six X with a unique name and creates the folder, so each fixture writes
  // its keys apart from any other run.
  TempFolder() {
    char name[] = "/tmp/timesync-roughtime-XXXXXX";
    path = mkdtemp(name);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor; everything
  // written under the folder goes with it.
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A PEM private key of the kind, as `openssl genpkey` writes it, at path with mode.
roughtime::PublicKey WriteKey(const std::string& path, const char* type, mode_t mode) {
  // Any type other than ed25519 makes a P-256 EC key, which serves only for the refusal of a key
  // that is not Ed25519.
  EVP_PKEY* key = std::strcmp(type, "ed25519") == 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  roughtime::PublicKey raw{};
  std::size_t length = raw.size();
  // Only an Ed25519 key has its public half copied out; the call that writes the EC key discards
  // what is returned.
  if (std::strcmp(type, "ed25519") == 0) EVP_PKEY_get_raw_public_key(key, raw.data(), &length);
  FILE* file = std::fopen(path.c_str(), "w");
  // Written unencrypted, with no cipher and no passphrase.
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
  EVP_PKEY_free(key);
  // chmod after the write sets the mode exactly, whereas the mode fopen creates with is cut by the
  // umask. The refusal test needs 0644, 0640 and 0602 exactly as given.
  chmod(path.c_str(), mode);
  return raw;
}

// --- the program --------------------------------------------------------

// timesync-server with Roughtime on a free port of loopback; stopped with SIGTERM when it goes.
class RoughtimeProcess {
 public:
  // Forks and runs the program with both listeners on port 0 of loopback, so the kernel picks free
  // ports, and with its standard output on a pipe. The parent reads that output until 'listening
  // on ' appears, the child closes it, or 20 s pass, then takes both ports from the text. A port
  // not found stays 0, which each test asserts against.
  explicit RoughtimeProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {TIMESYNC_SERVER_PATH, "--listen", "127.0.0.1:0", "--roughtime-listen",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      // Reached only when execv fails; _exit ends the child without running the parent's exit
      // handlers.
      _exit(127);
    }
    // The parent closes its copy of the write end, so a read sees the end of the file once the
    // child has closed its own.
    close(out[1]);
    out_ = out[0];
    std::string text;
    auto deadline = steady_clock::now() + seconds{20};
    std::smatch m;
    while (steady_clock::now() < deadline && text.find("listening on ") == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    // The Roughtime port is found only if its line came in the text read before 'listening on'
    // did; the pattern needs a space after the digits.
    if (std::regex_search(text, m, std::regex(R"(roughtime on 127\.0\.0\.1:(\d+) )"))) roughtime_ = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) http_ = std::stoi(m[1]);
  }
  // Sends SIGTERM first, then waits up to 10 s for the child to end before sending SIGKILL. A
  // process already reaped by Stop has pid_ -1 and is skipped.
  ~RoughtimeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      auto deadline = steady_clock::now() + seconds{10};
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        usleep(10000);
      }
    }
    if (out_ >= 0) close(out_);
  }
  int roughtimePort() const { return roughtime_; }
  int httpPort() const { return http_; }
  // Sends the signal and waits (bounded) for the end: the exit code, or -1.
  int Stop(int signal, milliseconds limit) {
    kill(pid_, signal);
    auto deadline = steady_clock::now() + limit;
    int status = 0;
    while (steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int roughtime_ = 0;
  int http_ = 0;
};

// Sends one HTTP GET of /metrics with Connection: close and reads until the server closes or 10 s
// pass. The text includes the status line and headers, and stays empty when the connection fails.
std::string Metrics(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      auto deadline = steady_clock::now() + seconds{10};
      while (steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return text;
}

// The value of one series in a /metrics text, or -1.
long long Series(const std::string& metrics, const std::string& series) {
  // The name must start a line and be followed by a space, so a series whose name merely begins
  // with it does not match. The number starts after the newline, the name and the space: from
  // '\na_total 5\n' with 'a_total', the value is 5.
  auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(metrics.substr(at + series.size() + 2));
}

// Polls /metrics until the series has at least the value; returns the last text.
std::string MetricsOnceAtLeast(int port, const std::string& series, long long value) {
  // The counters can lag the traffic that moves them, so a test waits here, polling every 20 ms
  // for up to 20 s, until the value is reached. It still gets the last text if the value never
  // comes, so its own checks can report it.
  std::string text;
  auto deadline = steady_clock::now() + seconds{20};
  do {
    text = Metrics(port);
    if (Series(text, series) >= value) break;
    usleep(20000);
  } while (steady_clock::now() < deadline);
  return text;
}

// --- the wire -----------------------------------------------------------

sockaddr_in Loopback(int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

class UdpClient {
 public:
  // Asks for an 8 MiB receive buffer so a burst of answers is not dropped before it is read.
  // SO_RCVBUFFORCE can pass the system maximum but needs privilege; when it fails, SO_RCVBUF is
  // used and the kernel caps it.
  explicit UdpClient(int port) : to_(Loopback(port)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~UdpClient() { close(fd_); }
  bool Send(ByteView packet) const {
    return sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(packet.size());
  }
  // A limit of 0 only looks at what is already queued, which the tests use to show that no further
  // datagram came. The 64 KiB buffer holds any UDP payload and is then cut to the size received.
  std::optional<Bytes> Receive(milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes packet(65536);
    ssize_t n = recv(fd_, packet.data(), packet.size(), 0);
    if (n < 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return packet;
  }

 private:
  int fd_ = -1;
  sockaddr_in to_;
};

// n goes little-endian into the first eight bytes, the last byte is fixed, and the rest stay zero:
// n = 258 gives 02 01 in bytes 0 and 1. Different n thus give different nonces, which the burst
// test relies on to match answers to requests.
roughtime::Nonce NonceOf(std::uint64_t n) {
  roughtime::Nonce nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(n >> (8 * i));
  nonce[31] = 0xa5;
  return nonce;
}

Bytes NonceBytes(std::uint64_t n) {
  const roughtime::Nonce nonce = NonceOf(n);
  return Bytes(nonce.begin(), nonce.end());
}

// Writes each value as four little-endian bytes, in order: {1, 7} gives 01 00 00 00 07 00 00 00.
Bytes Uint32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// A request packet of exactly `size` bytes from these tags, ZZZZ making up the rest.
Bytes PaddedPacket(const std::vector<std::pair<std::uint32_t, Bytes>>& tags, std::size_t size) {
  roughtime::MessageBuilder b;
  for (const auto& [tag, value] : tags) b.Add(tag, value);
  b.Add(roughtime::TagZZZZ, Bytes{});
  const std::size_t bare = roughtime::PacketHeaderSize + b.EncodedSize();
  roughtime::MessageBuilder padded;
  for (const auto& [tag, value] : tags) padded.Add(tag, value);
  padded.Add(roughtime::TagZZZZ, Bytes(size > bare ? size - bare : 0, 0));
  return roughtime::WrapPacket(padded.Finish());
}

// Gives the length of the answer's PATH, or 0 when the answer cannot be unwrapped or parsed or has
// no PATH. A PATH with bytes means the signed root covers more than this one request.
std::size_t PathBytes(ByteView response) {
  auto message = roughtime::UnwrapPacket(response);
  if (!message) return 0;
  auto parsed = roughtime::Message::Parse(*message);
  if (!parsed) return 0;
  auto path = parsed->Find(roughtime::TagPATH);
  return path ? path->size() : 0;
}

// One request over TCP on a connection of its own, or the same one again.
std::optional<Bytes> ReadPacket(int fd, milliseconds limit, bool& closed) {
  Bytes packet;
  closed = false;
  auto deadline = steady_clock::now() + limit;
  std::size_t want = roughtime::PacketHeaderSize;
  while (packet.size() < want && steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buf[4096];
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - packet.size()), 0);
    if (n <= 0) {
      closed = true;
      return std::nullopt;
    }
    packet.insert(packet.end(), buf, buf + n);
    if (packet.size() == roughtime::PacketHeaderSize) {
      auto size = roughtime::PacketSizeFromHeader(packet);
      if (!size || *size == 0) return std::nullopt;
      want = *size;
    }
  }
  if (packet.size() < want) return std::nullopt;
  return packet;
}

// Gives -1, with the socket closed, when the connection fails.
int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes the connection within the limit.
bool ClosedWithin(int fd, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Each test gets a new folder holding a new Ed25519 key with mode 0600, a mode the refusal test
// does not refuse.
struct RoughtimeServerFixture : ::testing::Test {
  void SetUp() override {
    keyFile = folder.path + "/key.pem";
    publicKey = WriteKey(keyFile, "ed25519", 0600);
  }
  TempFolder folder;
  std::string keyFile;
  roughtime::PublicKey publicKey{};
};

// --- the program on loopback --------------------------------------------

TEST_F(RoughtimeServerFixture, UdpAndTcpAnswersAreValidUnderTheLongTermKey) {
  // With --trust-local-clock the server answers whatever the kernel's clock state is; the test
  // without it shows that state deciding instead.
  RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock"});
  ASSERT_NE(server.roughtimePort(), 0);
  // Seconds since the epoch, for checking each midpoint to within 30 s either side.
  const std::uint64_t now = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());

  struct Case {
    const char* name;
    Bytes request;
    std::uint32_t version;
  } cases[] = {
      {"with SRV", roughtime::BuildRequest(NonceOf(1), publicKey), roughtime::Version1},
      {"without SRV", roughtime::BuildRequest(NonceOf(2), std::nullopt), roughtime::Version1},
      {"the drafts' version only",
       PaddedPacket({{roughtime::TagVER, Uint32s({roughtime::VersionDraft})},
                     {roughtime::TagNONC, NonceBytes(3)},
                     {roughtime::TagTYPE, Uint32s({0})}},
                    1024),
       roughtime::VersionDraft},
      {"unknown versions beside ours, unknown tags, padded past 1024",
       PaddedPacket({{roughtime::TagVER, Uint32s({roughtime::Version1, 7, 0x90000000u})},
                     {roughtime::TagNONC, NonceBytes(4)},
                     {roughtime::TagTYPE, Uint32s({0})},
                     {roughtime::MakeTag("ABCD"), Bytes(8, 1)}},
                    1400),
       roughtime::Version1},
  };
  // One UdpClient serves all rows. Each row sends once over UDP and twice over TCP, so with the
  // request under another key below, the server should count 4 + 1 = 5 UDP answers and 4 × 2 = 8
  // TCP ones.
  UdpClient udp(server.roughtimePort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // UDP
    ASSERT_TRUE(udp.Send(c.request));
    auto answer = udp.Receive(seconds{10});
    ASSERT_TRUE(answer.has_value()) << "no UDP answer";
    // The UDP answer may be no larger than the request it answers, even for the 1400-byte one.
    EXPECT_LE(answer->size(), c.request.size());
    roughtime::ResponseCheck check = roughtime::CheckResponse(*answer, c.request, publicKey);
    ASSERT_TRUE(check.time.has_value()) << "fault " << static_cast<int>(check.fault);
    EXPECT_EQ(check.time->version, c.version);
    // 3 is the smallest radius the clock test sees, for a synchronized clock with no error.
    EXPECT_GE(check.time->radius, 3u);
    EXPECT_LE(check.time->midpoint, now + 30);
    EXPECT_GE(check.time->midpoint + 30, now);
    // TCP: twice on one connection.
    int fd = ConnectTcp(server.roughtimePort());
    ASSERT_GE(fd, 0);
    // The second round shows the connection stays open and is read again after an answer.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
      bool closed = false;
      auto tcpAnswer = ReadPacket(fd, seconds{10}, closed);
      ASSERT_TRUE(tcpAnswer.has_value()) << "no TCP answer, round " << round << (closed ? " (closed)" : "");
      roughtime::ResponseCheck tcpCheck = roughtime::CheckResponse(*tcpAnswer, c.request, publicKey);
      ASSERT_TRUE(tcpCheck.time.has_value()) << "fault " << static_cast<int>(tcpCheck.fault);
      EXPECT_EQ(tcpCheck.time->version, c.version);
    }
    close(fd);
  }
  // The answer does not verify under another key.
  TempFolder other;
  // A key from a different pair, so only the key differs from a check that passes.
  roughtime::PublicKey otherKey = WriteKey(other.path + "/k.pem", "ed25519", 0600);
  Bytes request = roughtime::BuildRequest(NonceOf(9), std::nullopt);
  ASSERT_TRUE(udp.Send(request));
  auto answer = udp.Receive(seconds{10});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(roughtime::CheckResponse(*answer, request, otherKey).time.has_value());

  // Waits for the TCP count, the last to move, before reading both counts. The delegation's expiry
  // must lie more than an hour and at most a day and a minute ahead.
  std::string metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_answers_total{transport=\"tcp\"}", 8);
  EXPECT_EQ(Series(metrics, "timesync_roughtime_answers_total{transport=\"udp\"}"), 5) << metrics;
  EXPECT_EQ(Series(metrics, "timesync_roughtime_answers_total{transport=\"tcp\"}"), 8) << metrics;
  const long long expiry = Series(metrics, "timesync_roughtime_delegation_expiry_seconds");
  EXPECT_GT(expiry, static_cast<long long>(now) + 3600) << metrics;
  EXPECT_LE(expiry, static_cast<long long>(now) + 86400 + 60) << metrics;
}

TEST_F(RoughtimeServerFixture, RequestsThatGetNoAnswerGetNothingAndAreCounted) {
  RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock"});
  ASSERT_NE(server.roughtimePort(), 0);
  // A 32-byte nonce shared by the padded bad packets, which are never answered.
  const Bytes nonce(32, 7);
  Bytes badOffsets = roughtime::BuildRequest(NonceOf(5), std::nullopt);
  // Index 12 is past the packet header, and 4 more is past the message's tag count, so this byte
  // is the low byte of the first offset.
  badOffsets[12 + 4] = 5;  // the first offset no longer a multiple of four
  Bytes notRoughtime = roughtime::BuildRequest(NonceOf(6), std::nullopt);
  // Overwrites the eight magic bytes at the start with other text.
  std::memcpy(notRoughtime.data(), "ROUGHTIN", 8);
  TempFolder other;
  roughtime::PublicKey otherKey = WriteKey(other.path + "/k.pem", "ed25519", 0600);
  // The SRV value a request would carry for another key, which the server must not take for its
  // own.
  const roughtime::Hash otherHash = roughtime::ServerKeyId(otherKey);
  const Bytes otherId(otherHash.begin(), otherHash.end());
  // A whole request whose first 1023 bytes make the row one byte short.
  const Bytes whole = roughtime::BuildRequest(NonceOf(7), std::nullopt);
  const Bytes ver = Uint32s({roughtime::Version1});

  struct Case {
    const char* name;
    Bytes packet;
    const char* reason;
  } cases[] = {
      {"600 bytes", PaddedPacket({{roughtime::TagVER, ver}, {roughtime::TagNONC, nonce}, {roughtime::TagTYPE, Uint32s({0})}}, 600),
       "too-small"},
      {"1023 bytes", Bytes(whole.begin(), whole.begin() + 1023), "too-small"},
      {"not ROUGHTIM", notRoughtime, "malformed"},
      {"bad offsets", badOffsets, "malformed"},
      {"1024 zero bytes", Bytes(1024, 0), "malformed"},
      {"no NONC", PaddedPacket({{roughtime::TagVER, ver}, {roughtime::TagTYPE, Uint32s({0})}}, 1024), "missing-tag"},
      {"no TYPE", PaddedPacket({{roughtime::TagVER, ver}, {roughtime::TagNONC, nonce}}, 1024), "missing-tag"},
      {"TYPE 1", PaddedPacket({{roughtime::TagVER, ver}, {roughtime::TagNONC, nonce}, {roughtime::TagTYPE, Uint32s({1})}}, 1024),
       "bad-value"},
      {"NONC of 16 bytes",
       PaddedPacket({{roughtime::TagVER, ver}, {roughtime::TagNONC, Bytes(16, 1)}, {roughtime::TagTYPE, Uint32s({0})}}, 1024),
       "bad-value"},
      {"SRV of another key",
       PaddedPacket({{roughtime::TagVER, ver},
                     {roughtime::TagNONC, nonce},
                     {roughtime::TagTYPE, Uint32s({0})},
                     {roughtime::TagSRV, otherId}},
                    1024),
       "unknown-key"},
      {"no common version",
       PaddedPacket({{roughtime::TagVER, Uint32s({2, 3})}, {roughtime::TagNONC, nonce}, {roughtime::TagTYPE, Uint32s({0})}},
                    1024),
       "no-common-version"},
      {"5000 bytes", PaddedPacket({{roughtime::TagVER, ver}, {roughtime::TagNONC, nonce}, {roughtime::TagTYPE, Uint32s({0})}}, 5000),
       "oversized"},
  };
  // Every reason starts at 0, so the final check also shows that reasons no row provokes stayed at
  // 0.
  std::map<std::string, long long> expected;
  for (const auto& reason : RoughtimeCounters::Reasons) expected[std::string(reason)] = 0;
  UdpClient udp(server.roughtimePort());
  std::uint64_t n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(udp.Send(c.packet));
    ++expected[c.reason];
    // A good request after it: its answer, and nothing else, means the bad one was read and left.
    Bytes good = roughtime::BuildRequest(NonceOf(++n), publicKey);
    ASSERT_TRUE(udp.Send(good));
    auto answer = udp.Receive(seconds{10});
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(roughtime::CheckResponse(*answer, good, publicKey).time.has_value()) << "an answer to the bad request";
    // A second datagram here would be an answer to the bad packet.
    EXPECT_FALSE(udp.Receive(milliseconds{0}).has_value()) << "a second datagram";
  }
  // Over TCP: the connection is closed, nothing is sent. (A packet cut short
  // of the length its header declares only waits for its deadline there.)
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TCP ") + c.name);
    auto declared = roughtime::PacketSizeFromHeader(c.packet);
    // Skipped rows, such as the 1023 bytes whose header declares the full size, add nothing to the
    // expected counts, so their reason is counted for UDP only.
    if (declared && *declared != 0 && *declared != c.packet.size()) continue;
    int fd = ConnectTcp(server.roughtimePort());
    ASSERT_GE(fd, 0);
    send(fd, c.packet.data(), c.packet.size(), MSG_NOSIGNAL);
    bool closed = false;
    auto answer = ReadPacket(fd, seconds{10}, closed);
    EXPECT_FALSE(answer.has_value());
    // Closed either while ReadPacket waited or within a further 10 s.
    EXPECT_TRUE(closed || ClosedWithin(fd, seconds{10}));
    close(fd);
    ++expected[c.reason];
  }
  // Waits for as many UDP answers as there were rows, one per good request, before reading the
  // ignored counts.
  std::string metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_answers_total{transport=\"udp\"}",
                                           static_cast<long long>(std::size(cases)));
  for (const auto& [reason, count] : expected)
    EXPECT_EQ(Series(metrics, "timesync_roughtime_ignored_total{reason=\"" + reason + "\"}"), count)
        << reason << "\n" << metrics;
}

TEST_F(RoughtimeServerFixture, TenThousandRequestsInABurstAreAllAnsweredInBatches) {
  RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock"});
  ASSERT_NE(server.roughtimePort(), 0);
  // Fifty waves of 200. Each wave is sent whole before any answer is read, so the server has many
  // requests at once and can batch them.
  constexpr std::size_t Total = 10000, Wave = 200;
  UdpClient udp(server.roughtimePort());
  std::size_t answered = 0, valid = 0, withPath = 0;
  for (std::size_t start = 0; start < Total; start += Wave) {
    // Requests still waiting, keyed by nonce; each answer is matched through the NONC it carries.
    std::map<roughtime::Nonce, Bytes> waiting;
    for (std::size_t i = start; i < start + Wave; ++i) {
      Bytes request = roughtime::BuildRequest(NonceOf(i), publicKey);
      ASSERT_TRUE(udp.Send(request));
      waiting.emplace(NonceOf(i), std::move(request));
    }
    auto deadline = steady_clock::now() + seconds{30};
    while (!waiting.empty() && steady_clock::now() < deadline) {
      auto answer = udp.Receive(milliseconds{100});
      if (!answer) continue;
      ++answered;
      auto message = roughtime::UnwrapPacket(*answer);
      auto parsed = message ? roughtime::Message::Parse(*message) : std::nullopt;
      auto nonce = parsed ? parsed->Find(roughtime::TagNONC) : std::nullopt;
      // An answer without a 32-byte nonce, or for a nonce no longer waiting, counts as answered
      // but never as valid, so the totals below catch it.
      if (!nonce || nonce->size() != 32) continue;
      roughtime::Nonce key{};
      std::copy(nonce->begin(), nonce->end(), key.begin());
      auto it = waiting.find(key);
      if (it == waiting.end()) continue;
      if (roughtime::CheckResponse(*answer, it->second, publicKey).time) ++valid;
      if (PathBytes(*answer) > 0) ++withPath;
      waiting.erase(it);
    }
    ASSERT_TRUE(waiting.empty()) << waiting.size() << " of the wave from " << start << " not answered";
  }
  EXPECT_EQ(answered, Total);
  EXPECT_EQ(valid, Total);
  EXPECT_GT(withPath, 0u) << "no answer shared its root with another";
  // Batch sizes must sum to all 10000 requests, and fewer batches than requests means some batch
  // held more than one. The +Inf bucket must equal the count, and the 64 bucket equalling it means
  // no batch exceeded 64.
  std::string metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_batch_size_sum", Total);
  EXPECT_EQ(Series(metrics, "timesync_roughtime_batch_size_sum"), static_cast<long long>(Total)) << metrics;
  EXPECT_LT(Series(metrics, "timesync_roughtime_batch_size_count"), static_cast<long long>(Total)) << metrics;
  EXPECT_EQ(Series(metrics, "timesync_roughtime_batch_size_bucket{le=\"+Inf\"}"),
            Series(metrics, "timesync_roughtime_batch_size_count"));
  EXPECT_EQ(Series(metrics, "timesync_roughtime_batch_size_bucket{le=\"64\"}"),
            Series(metrics, "timesync_roughtime_batch_size_count")) << "a batch over 64";
}

TEST_F(RoughtimeServerFixture, TcpConnectionsEndAtTheirLimits) {
  // Half a second for both the idle and the header deadline, so the two stalled connections are
  // closed well within the 10 s the checks wait.
  RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock", "--idle-timeout", "0.5",
                           "--header-timeout", "0.5", "--roughtime-max-connections", "3"});
  ASSERT_NE(server.roughtimePort(), 0);
  // Silent, and a request that stops half-way: closed by the deadline.
  int silent = ConnectTcp(server.roughtimePort());
  int half = ConnectTcp(server.roughtimePort());
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  Bytes request = roughtime::BuildRequest(NonceOf(1), publicKey);
  // 500 bytes, fewer than the whole request, so the server has to wait for the rest until the
  // header deadline.
  send(half, request.data(), 500, MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedWithin(silent, seconds{10}));
  EXPECT_TRUE(ClosedWithin(half, seconds{10}));
  close(silent);
  close(half);
  std::string metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_connections_timed_out_total", 2);
  EXPECT_EQ(Series(metrics, "timesync_roughtime_connections_timed_out_total"), 2) << metrics;
  // A header that declares more than the server reads: closed at once.
  int large = ConnectTcp(server.roughtimePort());
  // A header declaring a 100000-byte message; only its 12 header bytes are sent, with no message
  // after them.
  Bytes header = roughtime::WrapPacket(Bytes(100000, 0));
  send(large, header.data(), 12, MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedWithin(large, seconds{2}));
  close(large);
}

TEST_F(RoughtimeServerFixture, TcpConnectionsOverTheCapAreClosedAtOnce) {
  // A cap of three TCP connections. The open count is awaited so that the fourth connection surely
  // comes after the three are held.
  RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock", "--roughtime-max-connections", "3"});
  ASSERT_NE(server.roughtimePort(), 0);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(ConnectTcp(server.roughtimePort()));
  std::string metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_open_connections", 3);
  EXPECT_EQ(Series(metrics, "timesync_roughtime_open_connections"), 3) << metrics;
  // The kernel completes the connection before the server sees it, so the refusal shows as the
  // server closing it and is counted in connections_refused_total.
  int fourth = ConnectTcp(server.roughtimePort());
  EXPECT_TRUE(ClosedWithin(fourth, seconds{5}));
  close(fourth);
  metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_connections_refused_total", 1);
  EXPECT_EQ(Series(metrics, "timesync_roughtime_connections_refused_total"), 1) << metrics;
  // The ones held are still served.
  Bytes request = roughtime::BuildRequest(NonceOf(2), publicKey);
  ASSERT_EQ(send(held[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  bool closed = false;
  auto answer = ReadPacket(held[0], seconds{10}, closed);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(roughtime::CheckResponse(*answer, request, publicKey).time.has_value());
  for (int fd : held) close(fd);
}

// A TCP connection to the port from this loopback address.
int ConnectTcpFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in at = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RoughtimeServerFixture, OneClientAddressCannotHoldEveryTcpPlace) {
  RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock", "--roughtime-max-connections", "10",
                           "--max-connections-per-address", "2"});
  ASSERT_NE(server.roughtimePort(), 0);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(ConnectTcpFrom("127.0.0.1", server.roughtimePort()));
  std::string metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_open_connections", 2);
  ASSERT_EQ(Series(metrics, "timesync_roughtime_open_connections"), 2) << metrics;
  // A third from the same address is closed at once; another address is served.
  int third = ConnectTcpFrom("127.0.0.1", server.roughtimePort());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(ClosedWithin(third, seconds{5}));
  close(third);
  metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_connections_refused_total", 1);
  EXPECT_EQ(Series(metrics, "timesync_roughtime_connections_refused_total"), 1) << metrics;
  struct Case {
    const char* what;
    int fd;
  } cases[] = {{"another address", ConnectTcpFrom("127.0.0.2", server.roughtimePort())}, {"a held one", held[0]}};
  std::uint64_t n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    Bytes request = roughtime::BuildRequest(NonceOf(++n), publicKey);
    ASSERT_EQ(send(c.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    bool closed = false;
    auto answer = ReadPacket(c.fd, seconds{10}, closed);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(roughtime::CheckResponse(*answer, request, publicKey).time.has_value());
  }
  // Closing this one and the second held one leaves only held[0] open, so the open count falls
  // from 3 to 1.
  close(cases[0].fd);
  // A place given back is a place again.
  close(held[1]);
  held.pop_back();
  auto deadline = steady_clock::now() + seconds{20};
  // Waits for the server to see both closed. Series gives -1 when the fetch fails, which also ends
  // the wait.
  while (Series(Metrics(server.httpPort()), "timesync_roughtime_open_connections") > 1 && steady_clock::now() < deadline)
    usleep(20000);
  int again = ConnectTcpFrom("127.0.0.1", server.roughtimePort());
  ASSERT_GE(again, 0);
  Bytes request = roughtime::BuildRequest(NonceOf(99), publicKey);
  ASSERT_EQ(send(again, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  bool closed = false;
  EXPECT_TRUE(ReadPacket(again, seconds{10}, closed).has_value());
  close(again);
  for (int fd : held) close(fd);
}

// Each key file here must be refused at the start: the server exits with 2, names the reason on
// standard error and never reports listening.
TEST_F(RoughtimeServerFixture, KeyFileRefusalsExitWithStatus2) {
  // Modes 0644, 0640 and 0602 each give group or others some access, and all three count as too
  // open.
  WriteKey(folder.path + "/world.pem", "ed25519", 0644);
  WriteKey(folder.path + "/group.pem", "ed25519", 0640);
  WriteKey(folder.path + "/writable.pem", "ed25519", 0602);
  WriteKey(folder.path + "/ec.pem", "ec", 0600);
  {
    FILE* f = std::fopen((folder.path + "/text.pem").c_str(), "w");
    std::fputs("not a key\n", f);
    std::fclose(f);
    chmod((folder.path + "/text.pem").c_str(), 0600);
  }
  mkdir((folder.path + "/folder.pem").c_str(), 0700);
  // Refused as not a regular file; a server that read it instead would miss the 10 s limit and
  // fail the finished check.
  mkfifo((folder.path + "/fifo.pem").c_str(), 0600);  // nobody writes: a read would wait forever
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--roughtime-key", folder.path + "/world.pem"}, "too open"},
      {{"--roughtime-key", folder.path + "/group.pem"}, "too open"},
      {{"--roughtime-key", folder.path + "/writable.pem"}, "too open"},
      {{"--roughtime-key", folder.path + "/missing.pem"}, "No such file"},
      {{"--roughtime-key", folder.path + "/ec.pem"}, "not an Ed25519"},
      {{"--roughtime-key", folder.path + "/text.pem"}, "no PEM private key"},
      {{"--roughtime-key", folder.path + "/folder.pem"}, "not a regular file"},
      {{"--roughtime-key", folder.path + "/fifo.pem"}, "not a regular file"},
      {{"--roughtime-key", "/dev/zero"}, "not a regular file"},
      {{}, "needs --roughtime-key"},
      {{"--roughtime-key", folder.path + "/world.pem", "--print-roughtime-public-key"}, "too open"},
  };
  for (const Case& c : cases) {
    // The same listeners RoughtimeProcess uses, plus the row's arguments; an empty row gives a
    // Roughtime listener with no key.
    std::vector<std::string> argv = {TIMESYNC_SERVER_PATH, "--listen", "127.0.0.1:0", "--roughtime-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    ProgramResult result = RunProgram(argv, seconds{10});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("listening on"), std::string::npos) << result.out;
  }
  // The good key: its public half, as clients are given it.
  ProgramResult printed =
      RunProgram({TIMESYNC_SERVER_PATH, "--roughtime-key", keyFile, "--print-roughtime-public-key"}, seconds{10});
  ASSERT_TRUE(printed.finished);
  EXPECT_EQ(printed.exitCode, 0);
  // The public half of the fixture's key, in the base64 form EncodeBase64 gives, then a newline.
  EXPECT_EQ(printed.out, roughtime::EncodeBase64(publicKey) + "\n");
}

TEST_F(RoughtimeServerFixture, WithoutTrustTheKernelsClockStateDecides) {
  // This machine's kernel decides here; the in-process test below puts the
  // server in each state.
  RoughtimeProcess server({"--roughtime-key", keyFile});
  ASSERT_NE(server.roughtimePort(), 0);
  // The server's own gauge of the kernel clock decides which outcome to expect.
  const bool synchronized = Series(Metrics(server.httpPort()), "timesync_clock_synchronized") == 1;
  UdpClient udp(server.roughtimePort());
  Bytes request = roughtime::BuildRequest(NonceOf(1), publicKey);
  ASSERT_TRUE(udp.Send(request));
  if (synchronized) {
    auto answer = udp.Receive(seconds{10});
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(roughtime::CheckResponse(*answer, request, publicKey).time.has_value());
  } else {
    // Waiting for the counter first means the request was handled before the zero-wait check that
    // no answer came.
    std::string metrics = MetricsOnceAtLeast(server.httpPort(), "timesync_roughtime_ignored_total{reason=\"unsynchronized\"}", 1);
    EXPECT_EQ(Series(metrics, "timesync_roughtime_ignored_total{reason=\"unsynchronized\"}"), 1) << metrics;
    EXPECT_FALSE(udp.Receive(milliseconds{0}).has_value());
  }
}

TEST_F(RoughtimeServerFixture, MetricsHaveEverySeriesFromTheStart) {
  RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock"});
  ASSERT_NE(server.roughtimePort(), 0);
  const long long now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::string metrics = Metrics(server.httpPort());
  // Series gives -1 for a missing series, so 0 shows that each one is present and still zero.
  for (const auto& reason : RoughtimeCounters::Reasons)
    EXPECT_EQ(Series(metrics, "timesync_roughtime_ignored_total{reason=\"" + std::string(reason) + "\"}"), 0) << reason;
  for (const char* series : {"timesync_roughtime_answers_total{transport=\"udp\"}",
                             "timesync_roughtime_answers_total{transport=\"tcp\"}",
                             "timesync_roughtime_batch_size_count", "timesync_roughtime_batch_size_sum",
                             "timesync_roughtime_batch_size_bucket{le=\"1\"}", "timesync_roughtime_batch_size_bucket{le=\"+Inf\"}",
                             "timesync_roughtime_open_connections", "timesync_roughtime_connections_refused_total"})
    EXPECT_EQ(Series(metrics, series), 0) << series << "\n" << metrics;
  // The first delegation is made at the start: 23 h ahead (valid 24 h from an hour back).
  const long long expiry = Series(metrics, "timesync_roughtime_delegation_expiry_seconds");
  EXPECT_GE(expiry, now + 23 * 3600 - 60) << metrics;
  EXPECT_LE(expiry, now + 23 * 3600 + 60) << metrics;
  // The batch size is exported as a histogram, whose bucket, sum and count series are checked
  // above.
  EXPECT_NE(metrics.find("# TYPE timesync_roughtime_batch_size histogram\n"), std::string::npos) << metrics;
}

TEST_F(RoughtimeServerFixture, StopSignalsEndWithStatus0) {
  // A new process for each signal, each stopped after one answered UDP request.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    RoughtimeProcess server({"--roughtime-key", keyFile, "--trust-local-clock"});
    ASSERT_NE(server.roughtimePort(), 0);
    int idle = ConnectTcp(server.roughtimePort());  // an open Roughtime connection does not hold the stop up
    UdpClient udp(server.roughtimePort());
    Bytes request = roughtime::BuildRequest(NonceOf(1), publicKey);
    ASSERT_TRUE(udp.Send(request));
    ASSERT_TRUE(udp.Receive(seconds{10}).has_value());
    auto signalled = steady_clock::now();
    // Stop allows 10 s, but the end must come within 6 s of the signal.
    EXPECT_EQ(server.Stop(signal, seconds{10}), 0);
    EXPECT_LE(steady_clock::now() - signalled, seconds{6});
    if (idle >= 0) close(idle);
  }
}

TEST(RoughtimeServerProgram, HelpNamesTheRoughtimeOptions) {
  ProgramResult result = RunProgram({TIMESYNC_SERVER_PATH, "--help"}, seconds{5});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitCode, 0);
  // Each option with the argument form the help text shows, and the word roughtime.
  for (const char* option : {"--roughtime-listen ADDR:PORT", "--roughtime-key FILE", "--print-roughtime-public-key",
                             "--roughtime-max-connections N", "roughtime"})
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

TEST(RoughtimeServerProgram, WithoutRoughtimeNothingOfItIsShown) {
  // ServerProcess starts the program without any Roughtime option, so the text roughtime must
  // appear nowhere in /metrics.
  ServerProcess server({});
  ASSERT_NE(server.port(), 0);
  std::string metrics = Metrics(server.port());
  EXPECT_NE(metrics.find("timesync_clock_synchronized"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("roughtime"), std::string::npos) << metrics;
}

// --- the server in this process, its clock state given ------------------

TEST(RoughtimeServerClock, AnswersFollowTheClockStateAndRadiusFollowsItsError) {
  // Each row runs a RoughtimeServer in this process, with its clock state returned by the lambda
  // given and no key file: a fresh Ed25519 long-term key is delegated here.
  struct Case {
    const char* name;
    ClockSync sync;
    bool trust;
    bool answered;
    std::uint32_t radius;
  } cases[] = {
      {"unsynchronized", {false, 16000000, 16000000}, false, false, 0},
      {"unsynchronized, trusted", {false, 16000000, 16000000}, true, true, 17},
      {"synchronized, no error", {true, 0, 0}, false, true, 3},
      {"synchronized, 1.4 s", {true, 100000, 1400000}, false, true, 3},
      {"synchronized, 2.5 s", {true, 100000, 2500000}, false, true, 4},
      {"synchronized, 7.2 s", {true, 100000, 7200000}, false, true, 8},
  };
  roughtimekey::Ed25519Key longTerm = roughtimekey::Ed25519Key::Generate();
  const roughtime::PublicKey publicKey = longTerm.publicKey();
  roughtimekey::Delegator delegator(longTerm);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.trustLocalClock = c.trust;
    options.roughtime.host = "127.0.0.1";
    // Port 0 with listenGiven set: the kernel picks the port, which is read back from address()
    // after its last colon.
    options.roughtime.port = 0;
    options.roughtime.listenGiven = true;
    RoughtimeCounters counters;
    // The lambda gives the row's ClockSync each time the server asks. Each row has its own
    // counters and server, stopped at the end of the row.
    RoughtimeServer server(options, delegator, counters, [&c] { return c.sync; });
    server.Start();
    const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));
    UdpClient udp(port);
    Bytes request = roughtime::BuildRequest(NonceOf(1), publicKey);
    ASSERT_TRUE(udp.Send(request));
    if (c.answered) {
      auto answer = udp.Receive(seconds{10});
      ASSERT_TRUE(answer.has_value());
      roughtime::ResponseCheck check = roughtime::CheckResponse(*answer, request, publicKey);
      ASSERT_TRUE(check.time.has_value()) << static_cast<int>(check.fault);
      EXPECT_EQ(check.time->radius, c.radius);
    } else {
      auto deadline = steady_clock::now() + seconds{10};
      // Polled every 5 ms for up to 10 s, since the request is handled apart from this thread. A
      // count of exactly 1 shows the UDP request alone was ignored before the TCP one is sent.
      while (counters.ignored[RoughtimeCounters::Unsynchronized].load() == 0 && steady_clock::now() < deadline)
        usleep(5000);
      EXPECT_EQ(counters.ignored[RoughtimeCounters::Unsynchronized].load(), 1u);
      EXPECT_FALSE(udp.Receive(milliseconds{0}).has_value());
      // Over TCP neither: the connection is closed with nothing sent.
      int fd = ConnectTcp(port);
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      bool closed = false;
      EXPECT_FALSE(ReadPacket(fd, seconds{10}, closed).has_value());
      // closed true means the server ended the connection; the deadline did not.
      EXPECT_TRUE(closed);
      close(fd);
    }
    server.Stop();
  }
}

TEST(RoughtimeServerKey, DelegationAlwaysCoversTheMomentAndIsRenewedAtHalfItsValidity) {
  // Delegations are valid 24 h, with MINT an hour before the moment that makes them. At start,
  // MINT is start - 3600 and MAXT start + 82800, so half the validity is spent at start + 11 h,
  // when a new online key is due.
  roughtimekey::Delegator delegator(roughtimekey::Ed25519Key::Generate(), hours(24), hours(1));
  const std::uint64_t start = 1'800'000'000;
  struct Step {
    std::uint64_t midpoint;
    bool renewed;  // a new online key since the step before
  } steps[] = {
      {start, true},
      {start + 1, false},
      {start + 11 * 3600 - 1, false},  // 12 h after MINT less a second
      {start + 11 * 3600, true},       // half of the 24 h spent
      {start + 11 * 3600 + 60, false},
      {start - 7200, true},            // the clock stepped back before MINT
      {start + 400 * 86400, true},     // and far forward
  };
  roughtime::PublicKey last{};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.midpoint - start);
    // At each step the delegation covers the midpoint and lasts exactly 86400 s, a new online key
    // appears just where the row says, and Expiry() is the MAXT of the delegation just given.
    auto d = delegator.For(s.midpoint);
    EXPECT_LE(d->delegation.mint, s.midpoint);
    EXPECT_GE(d->delegation.maxt, s.midpoint);
    EXPECT_EQ(d->delegation.maxt - d->delegation.mint, 86400u);
    EXPECT_EQ(d->online.publicKey() != last, s.renewed);
    EXPECT_EQ(delegator.Expiry(), d->delegation.maxt);
    // The online key of this step, so the next step can tell whether it was renewed.
    last = d->online.publicKey();
  }
}

}  // namespace
