/*
 * Turns the command line and the sockets systemd passes into ServerOptions, throwing OptionError
 * with a message naming the option for every input it refuses. ParseServerOptions registers every
 * option with CLI11, whose callbacks write straight into one ServerOptions, then checks what no
 * single option can, such as a Roughtime address without a key. TakePassedSocket runs separately,
 * sorting passed descriptors into HTTP and Roughtime ones and refusing any that cannot be served
 * or that clash with --listen or --roughtime-listen. UseTimeZone validates a zone against its TZif
 * data, rejecting files that count leap seconds, and then sets TZ for the process.
 */
#include "serveroptions.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <CLI/CLI.hpp>

#include "timeanswer.h"

namespace {

// Starting at -1 keeps an unparsed value out of range even if the later checks were reordered.
int PortFromText(const std::string& text, const std::string& option) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    throw OptionError("bad port in " + option + ": '" + text + "' (expected 0..65535)");
  return port;
}

// "127.0.0.1:8086", "localhost:80", "[::1]:8086", "0.0.0.0:0" into host and port.
void ReadAddress(const std::string& text, const std::string& option, std::string& hostOut, int& portOut) {
  std::string host, port;
  // A bracketed host is the only way to give an IPv6 address, because the unbracketed form below
  // allows exactly one colon.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The closing bracket must be followed by ':' and at least one more character, so "[::1]" and
    // "[::1]x80" are refused here, before any port is read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw OptionError("bad " + option + " '" + text + "' (expected [ADDR]:PORT)");
    // For "[::1]:8086" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port starts two past the bracket.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // The first and last colon must be the same one, so "::1:80" without brackets is refused
    // instead of being split at its last colon.
    if (colon == std::string::npos || text.find(':') != colon)
      throw OptionError("bad " + option + " '" + text + "' (expected ADDR:PORT)");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Only emptiness is checked here ("[]:80" or ":80"); whether the host can be resolved or bound
  // is left to whoever binds it.
  if (host.empty()) throw OptionError("bad " + option + " '" + text + "': no address");
  portOut = PortFromText(port, option);
  // The outputs are written only after both parts are valid, so a throw leaves the caller's host
  // and port as they were.
  hostOut = host;
}

void ReadListenAddress(const std::string& text, ServerOptions& options) {
  ReadAddress(text, "--listen", options.host, options.port);
  // Records that --listen was given, so that a socket passed by systemd can later be refused
  // alongside it.
  options.listenGiven = true;
}

std::int32_t OffsetFromText(const std::string& text) {
  std::int32_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a leading '-' but not '+', so a '+' is skipped by hand; a lone "+" then
  // leaves nothing to parse and throws.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // A value outside int32 makes from_chars report out of range, so the limits in the message need
  // no check of their own.
  if (first == last || ec != std::errc() || end != last)
    throw OptionError("bad --offset '" + text + "' (expected a whole number of seconds, -2147483648..2147483647)");
  return value;
}

std::chrono::milliseconds ShiftFromText(const std::string& text) {
  // Within a day either way: the answer's calendar stays in reach of any "now".
  constexpr int Limit = 86'400'000;
  // An int holds the limit of 86400000 with room to spare, so an overflow is reported by
  // from_chars before the range test.
  int value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // Both ends are inclusive: "-86400000" and "+86400000" are accepted, "86400001" is not.
  if (first == last || ec != std::errc() || end != last || value < -Limit || value > Limit)
    throw OptionError("bad --shift '" + text + "' (expected whole milliseconds, -86400000..86400000)");
  return std::chrono::milliseconds(value);
}

// What a passed descriptor is, when it is not what the server can listen on.
std::string WhatDescriptorIs(int fd) {
  // Reached only once a passed descriptor has failed the TCP check; each test returns the first
  // reason that fits, and the last line covers whatever fits none.
  struct stat info {};
  if (fstat(fd, &info) != 0) return "not an open descriptor";
  if (!S_ISSOCK(info.st_mode)) return "not a socket";
  int family = 0, type = 0, listening = 0;
  socklen_t size = sizeof family;
  // Any getsockopt failure ends with the same generic reason, as the socket's kind can then not be
  // told.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size) != 0) return "a socket that cannot be read";
  size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return "a socket that cannot be read";
  size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return "a socket that cannot be read";
  if (family != AF_INET && family != AF_INET6)
    return family == AF_UNIX ? "a local (AF_UNIX) socket" : "a socket of family " + std::to_string(family);
  if (type != SOCK_STREAM) return type == SOCK_DGRAM ? "a datagram (UDP) socket" : "not a stream socket";
  // A connected stream socket here usually means the socket unit hands out one descriptor per
  // connection rather than the listening one.
  if (!listening) return "a stream socket that is not listening (a connection? Accept=no in the socket unit)";
  int protocol = 0;
  size = sizeof protocol;
  // A failed SO_PROTOCOL read falls through to the generic message instead of naming a protocol.
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol != IPPROTO_TCP)
    return "a listening socket of protocol " + std::to_string(protocol) + ", not TCP";
  return "not a listening TCP socket";
}

}  // namespace

namespace {

// Seconds as given on the command line ("5", "0.5") for a duration option.
CLI::Option* AddSeconds(CLI::App& app, const std::string& name, std::chrono::milliseconds& into,
                        const std::string& what) {
  // The seconds are scaled to milliseconds and cut toward zero, so "0.5" gives 500 ms and "0.0509"
  // gives 50 ms; the range admits 50 ms to one day.
  return app
      .add_option_function<double>(
          name, [&into](double seconds) { into = std::chrono::milliseconds(static_cast<long long>(seconds * 1000)); },
          what)
      ->type_name("SECONDS")
      ->default_str(std::to_string(into.count() / 1000) + (into.count() % 1000 ? "." + std::to_string(into.count() % 1000) : ""))
      ->check(CLI::Range(0.05, 86400.0));
}

CLI::Option* AddCount(CLI::App& app, const std::string& name, std::size_t& into, std::size_t low, std::size_t high,
                      const std::string& what) {
  // capture_default_str makes help show whatever value the field holds before parsing, so the
  // defaults come from the options' own initializers and both range ends are inclusive.
  return app.add_option(name, into, what)->type_name("N")->capture_default_str()->check(CLI::Range(low, high));
}

// The option's name at the start of a CLI11 message ("--offset: 1 required TEXT missing").
std::string LeadingName(const std::string& message, const std::string& end) {
  // Given "--offset: 1 required TEXT missing" and ":" this keeps "--offset"; when the end text is
  // absent the whole message is used.
  auto at = message.find(end);
  std::string name = at == std::string::npos ? message : message.substr(0, at);
  // A bare name without spaces, such as "shift", gets the dashes back, while anything that is
  // already dashed or reads as a sentence is left alone.
  if (name.rfind("--", 0) != 0 && name.find(' ') == std::string::npos) name = "--" + name;
  return name;
}

}  // namespace

// Every callback below captures this one options object by reference and writes into it while
// CLI11 parses, so the object must outlive the parse, which it does as a local returned at the
// end.
ServerOptions ParseServerOptions(const std::vector<std::string>& args) {
  ServerOptions options;
  ConnectionLimits& limits = options.limits;
  CLI::App app{"HTTP time service: GET /do.asp answers the current time, GET /soft/002.htm the product page,\n"
               "GET /health the state of this machine's clock, GET /metrics counters (Prometheus text format).",
               "timesync-server"};
  app.set_help_flag("-h,--help", "show this text and exit");
  app.footer(
      "One line per request is logged to standard output. SIGINT or SIGTERM end the service: no new\n"
      "connections, the answers in flight finished within --shutdown-grace. SIGHUP is ignored.\n"
      "Started by systemd with one listening TCP socket (socket activation, LISTEN_FDS; see\n"
      "timesync-server.socket), the server serves that socket and binds nothing itself.\n"
      "Sockets it passes named 'roughtime' (FileDescriptorName=roughtime: one UDP socket, and a listening\n"
      "TCP socket beside it) serve Roughtime, as --roughtime-listen would.\n"
      "Exit status: 0 after a clean stop, 2 for a bad option, an address that cannot be used, a\n"
      "passed socket that is not one listening TCP socket, or a Roughtime key that cannot be used.");
  app.get_formatter()->column_width(36);
  // With TakeLast an option given twice keeps only its last value, as in "--zone UTC --zone
  // Asia/Shanghai".
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given counts

  // The options that shape the answer act in the order given: --plain resets
  // what came before it, and a later option still counts.
  auto ordered = [](CLI::Option* option) { return option->trigger_on_parse(); };
  // ReadListenAddress both fills host and port and sets listenGiven, which TakePassedSocket checks
  // against a passed socket.
  app.add_option_function<std::string>(
         "--listen", [&](const std::string& v) { ReadListenAddress(v, options); },
         "address to listen on; port 0 picks a free port; the chosen address is printed as "
         "'listening on ADDR:PORT'. Not with a socket passed by systemd, which is served instead")
      ->type_name("ADDR:PORT")
      ->default_str("127.0.0.1:8086");
  app.add_option_function<std::string>(
         "--zone",
         [&](const std::string& v) {
           // The check runs in the callback because an empty zone would otherwise reach
           // UseTimeZone, which reads the zone's first character.
           if (v.empty()) throw OptionError("option --zone needs a zone name");
           options.zone = v;
         },
         "IANA time zone of the answered time; 'local' is this machine's own zone")
      ->type_name("ZONE")
      ->default_str(options.zone);
  // trigger_on_parse runs the callback at the moment the option is met instead of after parsing,
  // so "--plain --shift 100" ends with a 100 ms shift while "--shift 100 --plain" ends with none.
  ordered(app.add_option_function<std::string>(
              "--shift", [&](const std::string& v) { options.shift = ShiftFromText(v); },
              "line 1 is the time MS milliseconds from now (-500, half a second back, centres the error "
              "of the clock the program sets on zero; see docs/performance.md)")
              ->type_name("MS")
              ->default_str("-500"));
  // disable_flag_override makes "--milliseconds=false" an error instead of a silent value,
  // reported below as "takes no value".
  ordered(app.add_flag_callback("--milliseconds", [&] { options.milliseconds = true; },
                                "line 1 as yyyy-mm-dd hh:nn:ss.zzz (the default)")
              ->disable_flag_override());
  ordered(app.add_flag_callback("--no-milliseconds", [&] { options.milliseconds = false; },
                                "line 1 as yyyy-mm-dd hh:nn:ss (the second, cut)")
              ->disable_flag_override());
  ordered(app.add_option_function<std::string>(
              "--offset",
              [&](const std::string& v) {
                // "none" clears the offset so no second line is sent; any other text must be a
                // whole number of seconds.
                if (v == "none")
                  options.offset.reset();
                else
                  options.offset = OffsetFromText(v);
              },
              "send N (whole seconds) as the answer's second line; 'none' sends no second line")
              ->type_name("N")
              ->default_str("none"));
  ordered(app.add_flag_callback(
                 "--plain",
                 [&] {
                   // The bare form: this second, whole, with no line 2.
                   options.milliseconds = false;
                   // Resetting all three fields in one flag means --plain undoes any earlier
                   // --shift, --offset or --milliseconds but not later ones.
                   options.shift = std::chrono::milliseconds(0);
                   options.offset.reset();
                 },
                 "the bare answer: this second, whole, no second line (--shift 0 --no-milliseconds --offset none)")
              ->disable_flag_override());
  app.add_option_function<std::string>(
         "--notice",
         [&](const std::string& notice) {
           try {
             // The converted text is thrown away; the call is made only for its exception on bytes
             // that are not UTF-8.
             ConvertFromUtf8(notice, "UTF-8");  // iconv's own check of the UTF-8
           } catch (const std::runtime_error&) {
             throw OptionError("--notice is not valid UTF-8");
           }
           // The length 3 passed to find_first_of limits the search to CR, LF and 0x1A; NUL cannot
           // be listed in a C string, so it gets a search of its own.
           if (notice.find_first_of("\r\n\x1a", 0, 3) != std::string::npos || notice.find('\0') != std::string::npos)
             throw OptionError("--notice must be one line (no CR, LF or 0x1A)");
           options.notice = notice;
         },
         "send TEXT (UTF-8) as the answer's third line, a notice for the user")
      ->type_name("TEXT")
      ->default_str("none");
  app.add_option_function<std::string>(
         "--charset",
         [&](std::string charset) {
           // Lowercased first so that "GBK", "UTF-8" and "Utf8" are all accepted; the error
           // message then shows the lowercased form.
           for (auto& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
           if (charset == "gbk")
             options.charset = AnswerCharset::Gbk;
           else if (charset == "utf-8" || charset == "utf8")
             options.charset = AnswerCharset::Utf8;
           else
             throw OptionError("bad --charset '" + charset + "' (expected gbk or utf-8)");
         },
         "gbk or utf-8: the bytes of the answer")
      ->type_name("CHARSET")
      ->default_str("gbk");

  // Values from 0 to 1024 pass the check, where 0 asks for one thread per core.
  app.add_option("--threads", options.threads, "threads serving connections; 0 is one per core")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(0u, 1024u));
  // disable_flag_override keeps "--trust-local-clock=false" from being accepted as a way to turn
  // it off.
  app.add_flag("--trust-local-clock", options.trustLocalClock,
               "answer /do.asp (and report healthy) even while the kernel says this machine's clock is "
               "not synchronized; without it such a clock gets 503")
      ->disable_flag_override();
  auto* cert = app.add_option("--tls-cert", options.tlsCert, "serve HTTPS with this PEM certificate (chain)")
                   ->type_name("FILE")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-key", options.tlsKey, "the PEM private key of --tls-cert")
                  ->type_name("FILE")
                  ->check(CLI::ExistingFile);
  // Each of the two needs the other, so giving only a certificate or only a key is a parse error.
  cert->needs(key);
  key->needs(cert);

  app.add_option_function<std::string>(
         "--roughtime-listen",
         [&](const std::string& v) {
           // The same address grammar as --listen applies, but the result goes to the Roughtime
           // options and their own listenGiven.
           ReadAddress(v, "--roughtime-listen", options.roughtime.host, options.roughtime.port);
           options.roughtime.listenGiven = true;
         },
         "also answer Roughtime (RFC 10049) on this address, UDP and TCP on the same port (2002 is the "
         "usual one; port 0 picks a free one, printed as 'roughtime on ADDR:PORT'); needs --roughtime-key. "
         "Not with Roughtime sockets passed by systemd")
      ->type_name("ADDR:PORT");
  app.add_option_function<std::string>(
         "--roughtime-key",
         [&](const std::string& v) {
           // An empty name is refused here because the checks after parsing treat an empty keyFile
           // as no key given.
           if (v.empty()) throw OptionError("option --roughtime-key needs a file name");
           options.roughtime.keyFile = v;
         },
         "the long-term Ed25519 private key that signs Roughtime answers, as PEM (openssl genpkey "
         "-algorithm ed25519); readable by its owner only. Read once at the start")
      ->type_name("FILE");
  app.add_flag_callback("--print-roughtime-public-key", [&] { options.roughtime.printPublicKey = true; },
                        "print the base64 public key of --roughtime-key, the one Roughtime clients are given, "
                        "and exit")
      ->disable_flag_override();
  // The range admits 1 to 2^20 connections; the default is whatever RoughtimeOptions initializes
  // maxConnections to.
  AddCount(app, "--roughtime-max-connections", options.roughtime.maxConnections, 1, 1u << 20,
           "Roughtime TCP connections held at once; more are accepted and closed at once. Each keeps "
           "--idle-timeout, --header-timeout (for the rest of a packet) and --write-timeout as an HTTP one does");

  // All three timeouts write into the same ConnectionLimits object, which the help text says
  // Roughtime TCP connections also keep.
  AddSeconds(app, "--header-timeout", limits.headerTimeout,
             "a request's line and header must arrive within this from its first byte (its body "
             "within as long again), however slowly they come; then the connection is closed");
  AddSeconds(app, "--idle-timeout", limits.idleTimeout, "a connection waiting for its first or next request is closed after this");
  AddSeconds(app, "--write-timeout", limits.writeTimeout, "an answer the client does not take within this closes the connection");
  AddCount(app, "--max-request-line", limits.maxRequestLine, 64, 1 << 20, "longest request line in bytes (longer: 414)");
  AddCount(app, "--max-header-line", limits.maxHeaderLine, 64, 1 << 20, "longest header field in bytes (longer: 400)");
  AddCount(app, "--max-header-bytes", limits.maxHeaderBytes, 256, 1 << 24,
           "longest request line and header together in bytes (longer: 431); nothing more is buffered");
  AddCount(app, "--max-header-count", limits.maxHeaderCount, 1, 10000, "most header fields in a request (more: 431)");
  AddCount(app, "--max-body-bytes", limits.maxBodyBytes, 0, 1 << 24, "longest request body in bytes (longer: 413)");
  AddCount(app, "--max-requests-per-connection", limits.maxRequestsPerConnection, 1, 1u << 30,
           "requests on one connection; the last is answered with 'Connection: close'");
  AddCount(app, "--max-connections", limits.maxConnections, 1, 1u << 24,
           "open connections (at most what the descriptor limit allows); more are accepted and closed at once");
  AddCount(app, "--max-connections-per-address", limits.maxConnectionsPerAddress, 1, 1u << 24,
           "open connections from one client address, HTTP and Roughtime TCP each; more are accepted and "
           "closed at once");
  AddCount(app, "--ipv6-prefix", limits.ipv6Prefix, 1, 128,
           "IPv6 clients whose addresses share this many leading bits count as one address for "
           "--max-connections-per-address (IPv4: the whole address)");
  AddCount(app, "--max-tls-connections", limits.maxTlsConnections, 1, 1u << 24,
           "with --tls-cert: connections that have begun TLS (each holds its TLS state); more are closed at once");
  AddSeconds(app, "--shutdown-grace", options.shutdownGrace,
             "after SIGTERM or SIGINT, answers in flight may take this long; then the server ends anyway");
  AddCount(app, "--log-queue", options.logQueue, 16, 1u << 24,
           "request log lines waiting for standard output; while it is full lines are dropped (and counted)");

  // CLI11's vector overload of parse expects the arguments last first, so they are reversed here
  // to be read in the order given.
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help returns at once with the usage text and without the checks below, so "--help" works
    // even without --roughtime-key.
    options.help = true;
    options.usage = app.help();
    return options;
  } catch (const CLI::ExtrasError&) {
    // The first leftover argument is named; an empty list still yields a message, just with no
    // name in it.
    auto extra = app.remaining();
    throw OptionError("unknown option '" + (extra.empty() ? std::string() : extra.front()) + "' (see --help)");
  } catch (const CLI::ArgumentMismatch& e) {
    std::string message = e.what();
    // CLI11 words a value given to a flag with "flag override", which becomes "takes no value";
    // any other mismatch is read as a missing value.
    if (message.find("flag override") != std::string::npos)
      throw OptionError("option " + LeadingName(message, " was given") + " takes no value");
    throw OptionError("option " + LeadingName(message, ":") + " needs a value");
  } catch (const CLI::ParseError& e) {
    throw OptionError(e.what());
  }
  // Checked after parsing because the key may come before or after the option that needs it; when
  // both options are given, --print-roughtime-public-key is the one named.
  if ((options.roughtime.listenGiven || options.roughtime.printPublicKey) && options.roughtime.keyFile.empty())
    throw OptionError(std::string(options.roughtime.printPublicKey ? "--print-roughtime-public-key" : "--roughtime-listen") +
                      " needs --roughtime-key FILE");
  return options;
}

namespace {

// A descriptor passed under the name "roughtime": a UDP socket (bound) or a
// listening TCP socket of the Internet families, and nothing else.
void TakeRoughtimeSocket(int fd, RoughtimeOptions& roughtime) {
  // Both strings frame every error below, so each message names the descriptor and what Roughtime
  // would accept.
  const std::string which = "the descriptor " + std::to_string(fd) + " systemd passed as 'roughtime' is ";
  const std::string needed = "; Roughtime needs a UDP socket and at most one listening TCP socket (IPv4 or IPv6)";
  struct stat info {};
  if (fstat(fd, &info) != 0) throw OptionError(which + "not an open descriptor" + needed);
  if (!S_ISSOCK(info.st_mode)) throw OptionError(which + "not a socket" + needed);
  int family = 0, type = 0, protocol = 0, listening = 0;
  socklen_t size = sizeof family;
  // All four properties are read before any is judged, and a failure in any one yields the same
  // single error.
  bool read = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size) == 0;
  size = sizeof type;
  read = read && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
  size = sizeof protocol;
  read = read && getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0;
  size = sizeof listening;
  read = read && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0;
  if (!read) throw OptionError(which + "a socket that cannot be read" + needed);
  if (family != AF_INET && family != AF_INET6)
    throw OptionError(which + (family == AF_UNIX ? std::string("a local (AF_UNIX) socket")
                                                 : "a socket of family " + std::to_string(family)) +
                      needed);
  // A UDP socket must be bound: one that is not would get a random port at its first send, which
  // no client would know.
  if (type == SOCK_DGRAM && protocol == IPPROTO_UDP) {
    // Bound to a port: a datagram socket that is not would get one at its first send.
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    int port = 0;
    // If getsockname fails the port stays 0, so such a socket is refused as bound to no port.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port = at.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    if (port == 0) throw OptionError(which + "a UDP socket bound to no port" + needed);
    // A negative value means none taken yet; a second socket of either kind is an error instead of
    // replacing the first.
    if (roughtime.passedUdp >= 0) throw OptionError(which + "a second UDP socket" + needed);
    roughtime.passedUdp = fd;
    return;
  }
  // MPTCP is accepted beside TCP, as it is for the HTTP socket; a stream socket of any other
  // protocol falls through to the error below.
  if (type == SOCK_STREAM && (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP)) {
    if (!listening) throw OptionError(which + "a stream socket that is not listening" + needed);
    if (roughtime.passedTcp >= 0) throw OptionError(which + "a second listening TCP socket" + needed);
    roughtime.passedTcp = fd;
    return;
  }
  throw OptionError(which + "a socket of type " + std::to_string(type) + " and protocol " + std::to_string(protocol) +
                    needed);
}

}  // namespace

void TakePassedSocket(ServerOptions& options) {
  // With 1, LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES are cleared: nothing
  // this process starts takes the sockets for its own.
  char** names = nullptr;
  // Returns the number of passed descriptors, 0 when the process was not socket-activated, or a
  // negative errno; names receives a NULL-terminated array that the caller frees.
  const int count = sd_listen_fds_with_names(1, &names);
  if (count < 0)
    throw OptionError(std::string("cannot take the sockets systemd passed (LISTEN_FDS): ") + std::strerror(-count));
  std::vector<int> http;
  std::vector<int> roughtime;
  for (int i = 0; i < count; ++i) {
    // Only the exact name "roughtime" goes to Roughtime; unnamed descriptors and every other name
    // are counted as HTTP ones.
    const bool named = names != nullptr && names[i] != nullptr && std::strcmp(names[i], "roughtime") == 0;
    (named ? roughtime : http).push_back(SD_LISTEN_FDS_START + i);
  }
  if (names != nullptr) {
    // Every string of the array and then the array itself are freed before any error can be thrown
    // below, so nothing leaks on a throw.
    for (int i = 0; names[i] != nullptr; ++i) std::free(names[i]);
    std::free(names);
  }
  // Roughtime descriptors are judged first, so an unusable one is reported before any problem with
  // the HTTP socket.
  for (int fd : roughtime) TakeRoughtimeSocket(fd, options.roughtime);
  if (!roughtime.empty()) {
    // A passed TCP socket alone is not enough: Roughtime over UDP is always served once sockets
    // are passed.
    if (options.roughtime.passedUdp < 0)
      throw OptionError("systemd passed Roughtime sockets without a UDP one (ListenDatagram= in the socket unit)");
    if (options.roughtime.listenGiven)
      throw OptionError("--roughtime-listen cannot be used with Roughtime sockets passed by systemd: the socket "
                        "unit's ListenDatagram= and ListenStream= set the address");
    if (options.roughtime.keyFile.empty())
      throw OptionError("systemd passed Roughtime sockets, but no --roughtime-key FILE was given");
  }
  // With no HTTP socket passed, passedSocket is left as it was, so the HTTP side uses its own
  // --listen address even when Roughtime sockets were passed.
  if (http.empty()) return;
  if (http.size() > 1)
    throw OptionError("systemd passed " + std::to_string(http.size()) +
                      " sockets; timesync-server serves one (one ListenStream= in its socket unit)");
  const int fd = http.front();
  // A stream socket of the Internet families may still be SCTP: TCP (or MPTCP,
  // which speaks TCP to every client) only.
  int protocol = 0;
  socklen_t size = sizeof protocol;
  // sd_is_socket_inet here takes any Internet family, a stream type and a listening socket on any
  // port; the protocol read then tells TCP and MPTCP from SCTP.
  const bool tcp = sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0 &&
                   getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
                   (protocol == IPPROTO_TCP || protocol == IPPROTO_MPTCP);
  if (!tcp)
    throw OptionError("the descriptor " + std::to_string(fd) + " systemd passed is " + WhatDescriptorIs(fd) +
                      "; timesync-server needs a listening TCP socket (IPv4 or IPv6)");
  // Checked only once the socket is known to be usable, so a bad socket is reported before the
  // clash with --listen.
  if (options.listenGiven)
    throw OptionError("--listen cannot be used with a socket passed by systemd: the socket unit's "
                      "ListenStream= sets the address");
  options.passedSocket = fd;
}

namespace {

std::uint32_t BigEndian32(const unsigned char* p) {
  // TZif counts are stored big-endian; the bytes are widened before shifting so p[0] << 24 cannot
  // overflow an int.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// True when a TZif file holds leap-second records (a right/ zone, whatever
// its name): its local time would count them and fall behind this machine's
// clock, which does not. The count is read from the version-1 header and, in
// a file of version 2 or later, from the header after the version-1 data
// (which a slim file leaves empty). A file too short for what its header
// says is no zone to serve either.
bool HasLeapSeconds(std::ifstream& file) {
  constexpr std::size_t HeaderBytes = 44;
  unsigned char header[HeaderBytes];
  // A file shorter than one header is treated as unusable, which callers report like a leap-second
  // zone.
  if (!file.read(reinterpret_cast<char*>(header), HeaderBytes)) return true;
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  auto count = [&](int k) { return std::uint64_t{BigEndian32(header + 20 + 4 * k)}; };
  if (count(2) > 0) return true;
  // A version byte of 0 means a version-1 file with no second header, so its first leapcnt is the
  // only one.
  if (header[4] == 0) return false;
  // Version-1 data holds 5 bytes per transition, 6 per type, the abbreviation chars, 8 per leap
  // record and one byte per indicator; with 10 transitions, 2 types and 8 chars that is 50 + 12 +
  // 8 = 70, so the second header starts at byte 114.
  const std::uint64_t data = count(3) * 5 + count(4) * 6 + count(5) + count(2) * 8 + count(1) + count(0);
  file.seekg(static_cast<std::streamoff>(HeaderBytes + data));
  // A failed read or missing magic at that offset means the file is shorter or other than its
  // header says, and is refused like a leap-second zone.
  if (!file.read(reinterpret_cast<char*>(header), HeaderBytes) || std::string_view(reinterpret_cast<char*>(header), 4) != "TZif")
    return true;
  return count(2) > 0;
}

}  // namespace

void UseTimeZone(const std::string& zone) {
  if (zone == "local") {
    // The machine's own zone: /etc/localtime, whatever TZ the caller's environment had.
    std::ifstream file("/etc/localtime", std::ios::binary);
    char magic[4] = {};
    // A missing or non-TZif /etc/localtime skips the leap check, and the local zone is still used
    // as whatever tzset makes of it.
    if (file.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif") {
      file.seekg(0);
      if (HasLeapSeconds(file))
        throw OptionError("this machine's zone (/etc/localtime) counts leap seconds (a right/ zone): its time "
                          "would be served behind the true time; serve the zone by its name, e.g. --zone UTC");
    }
    // Unsetting TZ makes tzset fall back to /etc/localtime, so a TZ inherited from the environment
    // cannot override the machine's zone.
    unsetenv("TZ");
    tzset();
    return;
  }
  // right/ zones count leap seconds into time_t, posix/ ones duplicate the
  // plain names: neither is how this machine's clock counts.
  if (zone.rfind("right/", 0) == 0 || zone.rfind("posix/", 0) == 0 || zone == "right" || zone == "posix")
    throw OptionError("time zone '" + zone + "' is not a real zone here (right/ and posix/ are not served; use '" +
                      zone.substr(zone.find('/') + 1) + "')");
  // Refusing a leading slash, "..", and anything outside letters, digits and /_+- keeps the path
  // below /usr/share/zoneinfo.
  bool plausible = zone.front() != '/' && zone.find("..") == std::string::npos &&
                   zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_+-") ==
                       std::string::npos;
  std::string path = "/usr/share/zoneinfo/" + zone;
  struct stat info {};
  char magic[4] = {};
  std::ifstream file;
  // Only a regular file is opened, so a directory such as "Europe" leaves the magic unread and is
  // reported as unknown.
  if (plausible && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    file.open(path, std::ios::binary);
    file.read(magic, sizeof magic);
  }
  // An implausible name, a missing file and a file without TZif magic all end in the same "unknown
  // time zone" error.
  if (std::string(magic, sizeof magic) != "TZif")
    throw OptionError("unknown time zone '" + zone + "' (not found under /usr/share/zoneinfo; "
                      "use a name such as Asia/Shanghai, UTC or Europe/Berlin, or 'local')");
  // The stream is rewound because HasLeapSeconds reads its header from the first byte, including
  // the magic already checked.
  file.seekg(0);
  if (HasLeapSeconds(file))
    throw OptionError("time zone '" + zone + "' counts leap seconds (its data is a right/ zone's): its time "
                      "would be served behind the true time");
  // TZ is set only after every check has passed, so a refused zone never changes the process's
  // time zone.
  setenv("TZ", zone.c_str(), 1);
  tzset();
}
