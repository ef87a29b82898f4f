// Command-line options of timesync-server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

enum class AnswerCharset { Gbk, Utf8 };

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8086;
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
  bool help = false;
};

// Thrown for anything the command line gets wrong; what() is the message for the user.
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

ServerOptions ParseServerOptions(const std::vector<std::string>& args);
std::string ServerUsage(const std::string& program);

// Makes the process's local time the given zone ("local" keeps the machine's own).
// Throws OptionError for a zone that /usr/share/zoneinfo does not hold.
void UseTimeZone(const std::string& zone);
