#include "timeservice/answer.h"

#include "timeservice/codepage.h"

namespace {

constexpr char LineFeed = '\x0A';
constexpr char CarriageReturn = '\x0D';
constexpr char EndOfFile = '\x1A';

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the hexadecimal prefix at the start of text ("$", "x", "X", "0x",
// "0X"), or 0 when the number is decimal.
std::size_t HexPrefixLength(std::string_view text) {
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) return 1;
  if (text.starts_with("0x") || text.starts_with("0X")) return 2;
  return 0;
}

// One or more hex digits, at most eight significant ones: the 32-bit pattern.
std::optional<std::uint32_t> HexPattern(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  int significant = 0;
  for (char c : digits) {
    int digit = HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    if (significant > 0 || digit != 0) ++significant;
    if (significant > 8) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Decimal digits whose value, with the sign, lies in the 32-bit range.
std::optional<std::int32_t> DecimalValue(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t value = 0;
  for (char c : digits) {
    if (!IsDecimalDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

AnswerLineReader::AnswerLineReader(std::string_view bytes) : bytes_(bytes) {}

bool AnswerLineReader::AtEnd() const {
  return pos_ >= bytes_.size() || bytes_[pos_] == EndOfFile;
}

std::string AnswerLineReader::ReadLine() {
  // A CR before LF belongs to the line end, a lone CR is dropped: either way no
  // CR reaches the line. The line ends at LF (consumed) or before 0x1A (kept, so
  // that the reader stays at the end of the file).
  std::string line;
  while (pos_ < bytes_.size()) {
    char c = bytes_[pos_];
    if (c == EndOfFile) break;
    ++pos_;
    if (c == LineFeed) break;
    if (c != CarriageReturn) line.push_back(c);
  }
  return line;
}

std::optional<std::int32_t> ReadWholeNumber(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  while (text.starts_with(' ')) text.remove_prefix(1);

  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }

  if (std::size_t prefix = HexPrefixLength(text)) {
    std::optional<std::uint32_t> pattern = HexPattern(text.substr(prefix));
    if (!pattern) return std::nullopt;
    std::uint32_t bits = negative ? 0u - *pattern : *pattern;
    return static_cast<std::int32_t>(bits);
  }
  return DecimalValue(text, negative);
}

TDateTime ReadServiceTime(std::string_view line, const DateTimeSettings& settings) {
  // The service writes its time as 2012-05-08 12:12:25 whatever the desktop's
  // own date-time settings are, so the separators and the field order are the
  // service's; everything else (AM/PM words, century window) is the desktop's.
  DateTimeSettings service = settings;
  // GCC 12 takes these assignments of string literals to std::string members
  // for overlapping copies and warns (-Wrestrict, GCC bug 105329, fixed in
  // GCC 13): a literal never overlaps the string it is copied into.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  service.dateSeparator = "-";
  service.shortDateFormat = "yyyy-mm-dd";
  service.timeSeparator = ":";
  service.decimalSeparator = ".";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return ReadDateTime(line, service);
}

std::string ServiceTimeText(std::string_view bytes) { return ServiceTimeLineToUtf8(bytes); }

std::string NoticeText(std::string_view bytes) { return SystemCodePageToUtf8(bytes); }
