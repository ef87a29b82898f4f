/*
 * Three helpers for the answer's text. ConvertFromUtf8 re-encodes UTF-8 with iconv and throws on
 * any character the target charset cannot hold. MakeAnswerTail builds the bytes after the time
 * from the options: an offset line and a notice line, each ending in CR LF. When GBK is chosen, it
 * converts the notice and turns a failed conversion into an OptionError. HttpDate formats a time
 * point as an HTTP date in GMT.
 */
#include "timeanswer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iconv.h>
#include <stdexcept>

std::string ConvertFromUtf8(const std::string& text, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv cannot convert to ") + charset);
  // Room for four output bytes per input byte, plus 16; the unused rest is cut off before
  // returning.
  std::string out(text.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  std::size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  // errno is saved first, since iconv_close may overwrite it.
  int error = errno;
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1)) {
    // The input bytes consumed before the failure: for 10 bytes with inLeft 3, the failing
    // character starts at byte 7.
    std::size_t at = text.size() - inLeft;
    throw std::runtime_error("character at byte " + std::to_string(at) + " cannot be written in " + charset +
                             (error == EILSEQ ? "" : " (incomplete text)"));
  }
  // iconv counts characters it replaced without failing (glibc does not for plain
  // charset names, but a non-zero count still means the text would not survive).
  if (result != 0) throw std::runtime_error(std::string("text cannot be written exactly in ") + charset);
  // Keeps only the bytes written: a 56-byte buffer with outLeft 50 leaves 6.
  out.resize(out.size() - outLeft);
  return out;
}

AnswerTail MakeAnswerTail(const ServerOptions& options) {
  AnswerTail tail;
  // Line 3 is only read after a line 2, so a notice brings a "0" with it when
  // no offset was given.
  if (options.offset || options.notice) tail.bytes += std::to_string(options.offset.value_or(0)) + "\r\n";
  if (options.notice) {
    std::string notice = *options.notice;
    if (options.charset == AnswerCharset::Gbk) {
      try {
        notice = ConvertFromUtf8(notice, "GBK");
      } catch (const std::runtime_error& e) {
        throw OptionError("--notice cannot be sent in GBK: " + std::string(e.what()) +
                          " (use --charset utf-8 or other wording)");
      }
    }
    tail.bytes += notice + "\r\n";
  }
  return tail;
}

std::string HttpDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Whole seconds only, broken into UTC fields by the reentrant gmtime_r.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}
