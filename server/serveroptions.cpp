#include "serveroptions.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {

int PortFromText(const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    throw OptionError("bad port in --listen: '" + text + "' (expected 0..65535)");
  return port;
}

// "127.0.0.1:8086", "localhost:80", "[::1]:8086", "0.0.0.0:0".
void ReadListenAddress(const std::string& text, ServerOptions& options) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw OptionError("bad --listen '" + text + "' (expected [ADDR]:PORT)");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon)
      throw OptionError("bad --listen '" + text + "' (expected ADDR:PORT)");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) throw OptionError("bad --listen '" + text + "': no address");
  options.host = host;
  options.port = PortFromText(port);
}

std::int32_t OffsetFromText(const std::string& text) {
  std::int32_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || end != last)
    throw OptionError("bad --offset '" + text + "' (expected a whole number of seconds, -2147483648..2147483647)");
  return value;
}

std::chrono::milliseconds ShiftFromText(const std::string& text) {
  // Within a day either way: the answer's calendar stays in reach of any "now".
  constexpr int Limit = 86'400'000;
  int value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || end != last || value < -Limit || value > Limit)
    throw OptionError("bad --shift '" + text + "' (expected whole milliseconds, -86400000..86400000)");
  return std::chrono::milliseconds(value);
}

bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = lead < 0x80 ? 0 : (lead >= 0xC2 && lead <= 0xDF) ? 1 : (lead & 0xF0) == 0xE0 ? 2
                      : (lead >= 0xF0 && lead <= 0xF4) ? 3 : 99;
    if (extra == 99 || (extra > 0 && i + extra >= text.size())) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

ServerOptions ParseServerOptions(const std::vector<std::string>& args) {
  ServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw OptionError("option " + name + " needs a value");
      return args[++i];
    };
    auto no_value = [&] {
      if (inline_value) throw OptionError("option " + name + " takes no value");
    };

    if (name == "--help" || name == "-h") {
      no_value();
      options.help = true;
    } else if (name == "--listen") {
      ReadListenAddress(value(), options);
    } else if (name == "--zone") {
      options.zone = value();
      if (options.zone.empty()) throw OptionError("option --zone needs a zone name");
    } else if (name == "--offset") {
      std::string offset = value();
      if (offset == "none")
        options.offset.reset();
      else
        options.offset = OffsetFromText(offset);
    } else if (name == "--shift") {
      options.shift = ShiftFromText(value());
    } else if (name == "--notice") {
      std::string notice = value();
      if (!IsValidUtf8(notice)) throw OptionError("--notice is not valid UTF-8");
      if (notice.find_first_of("\r\n\x1a", 0, 3) != std::string::npos || notice.find('\0') != std::string::npos)
        throw OptionError("--notice must be one line (no CR, LF or 0x1A)");
      options.notice = notice;
    } else if (name == "--charset") {
      std::string charset = value();
      for (auto& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (charset == "gbk")
        options.charset = AnswerCharset::Gbk;
      else if (charset == "utf-8" || charset == "utf8")
        options.charset = AnswerCharset::Utf8;
      else
        throw OptionError("bad --charset '" + charset + "' (expected gbk or utf-8)");
    } else if (name == "--milliseconds") {
      no_value();
      options.milliseconds = true;
    } else if (name == "--no-milliseconds") {
      no_value();
      options.milliseconds = false;
    } else if (name == "--plain") {
      // The bare form: this second, whole, with no line 2.
      no_value();
      options.milliseconds = false;
      options.shift = std::chrono::milliseconds(0);
      options.offset.reset();
    } else {
      throw OptionError("unknown option '" + args[i] + "' (see --help)");
    }
  }
  return options;
}

std::string ServerUsage(const std::string& program) {
  return "Usage: " + program + " [options]\n"
         "HTTP time service: GET /do.asp answers the current time, GET /soft/002.htm the product page.\n"
         "\n"
         "  --listen ADDR:PORT  address to listen on (default 127.0.0.1:8086; port 0 picks a free\n"
         "                      port; the chosen address is printed as 'listening on ADDR:PORT')\n"
         "  --zone ZONE         IANA time zone of the answered time (default Asia/Shanghai;\n"
         "                      'local' is this machine's own zone)\n"
         "  --shift MS          line 1 is the time MS milliseconds from now (default -500: half a\n"
         "                      second back, which centres the error of the clock the program\n"
         "                      sets on zero; see docs/performance.md)\n"
         "  --milliseconds      line 1 as yyyy-mm-dd hh:nn:ss.zzz (the default)\n"
         "  --no-milliseconds   line 1 as yyyy-mm-dd hh:nn:ss (the second, cut)\n"
         "  --offset N          send N (whole seconds) as the answer's second line;\n"
         "                      'none' (the default) sends no second line\n"
         "  --plain             the bare answer: this second, whole, no second line\n"
         "                      (the same as --shift 0 --no-milliseconds --offset none)\n"
         "  --notice TEXT       send TEXT (UTF-8) as the answer's third line, a notice for the user\n"
         "  --charset CHARSET   gbk (default) or utf-8: the bytes of the answer\n"
         "  --help              show this text\n"
         "\n"
         "One line per request is logged to standard output. SIGINT or SIGTERM end the service.\n"
         "Exit status: 0 after a clean stop, 2 for a bad option or an address that cannot be used.\n";
}

void UseTimeZone(const std::string& zone) {
  if (zone == "local") {
    // The machine's own zone: /etc/localtime, whatever TZ the caller's environment had.
    unsetenv("TZ");
    tzset();
    return;
  }
  bool plausible = zone.front() != '/' && zone.find("..") == std::string::npos &&
                   zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/_+-") ==
                       std::string::npos;
  std::string path = "/usr/share/zoneinfo/" + zone;
  struct stat info {};
  char magic[4] = {};
  if (plausible && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    std::ifstream file(path, std::ios::binary);
    file.read(magic, sizeof magic);
  }
  if (std::string(magic, sizeof magic) != "TZif")
    throw OptionError("unknown time zone '" + zone + "' (not found under /usr/share/zoneinfo; "
                      "use a name such as Asia/Shanghai, UTC or Europe/Berlin, or 'local')");
  setenv("TZ", zone.c_str(), 1);
  tzset();
}
