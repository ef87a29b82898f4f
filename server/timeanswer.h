// The text the service answers at /do.asp, and the HTTP date of a moment.
#pragma once

#include <chrono>
#include <string>

#include "serveroptions.h"

// The answer's fixed lines (offset and notice), already in the answer's charset.
struct AnswerTail {
  std::string bytes;  // "" or "N\r\n" or "N\r\nnotice\r\n"
};

// Converts the notice to the charset once at start-up. Throws OptionError when
// the notice has a character the charset cannot hold.
AnswerTail MakeAnswerTail(const ServerOptions& options);

// RFC 7231 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point now);

// Text in UTF-8 converted to the given iconv charset; throws std::runtime_error
// when a character has no form there.
std::string ConvertFromUtf8(const std::string& text, const char* charset);
