// The reading of the service's answer: its lines, line 2's whole number, line 1's
// date-time under any desktop settings, line 3's notice; and the error box text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "timeservice/answer.h"
#include "timeservice/messagebox.h"

#include "fetch_fixture.h"

using namespace std::string_literals;

namespace {

// Collects every line the reader yields, asking AtEnd before each ReadLine, so input the reader
// treats as ended from the start (empty, or 0x1A first) gives no lines at all rather than one
// empty line.
std::vector<std::string> AllLines(const std::string& bytes) {
  AnswerLineReader reader(bytes);
  std::vector<std::string> lines;
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
  return lines;
}

// The table pins the reader's rules: LF or CR LF ends a line, any other CR is dropped, 0x1A stops
// reading even inside a line, and every other byte (NUL, a byte-order mark) is kept as text with
// no length limit.
TEST(AnswerLineReader, SplitsLinesByTheAnswerRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // Worked case: in "a\r\r\nb" the first CR is not followed by LF, so it is dropped. The following
  // CR LF ends "a", and "b" is a last line with no line end.
  const Case cases[] = {
      {"empty file is at its end at once", "", {}},
      {"LF ends a line", "a\nb\n", {"a", "b"}},
      {"CR LF ends a line", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR dropped, line goes on", "a\rb\n", {"ab"}},
      {"lone CR then CR LF", "a\r\r\nb", {"a", "b"}},
      {"CR at the very end dropped", "a\r", {"a"}},
      {"last line without line end read whole", "abc", {"abc"}},
      {"empty lines are lines", "\n\nx\n", {"", "", "x"}},
      {"0x1A ends the file inside a line", "a\nb\x1A" "c\nd\n", {"a", "b"}},
      {"0x1A at the start", "\x1A" "a\n", {}},
      {"0x1A at a line start", "a\n\x1A" "b\n", {"a"}},
      {"no byte-order mark recognised", "\xEF\xBB\xBF" "a\n", {"\xEF\xBB\xBF" "a"}},
      {"NUL is an ordinary byte", "a\0b\n"s, {"a\0b"s}},
      {"no length limit", std::string(100000, 'x') + "\ny", {std::string(100000, 'x'), "y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllLines(c.bytes), c.lines) << c.name;
  }
}

// ReadWholeNumber gives nullopt for anything that is not a whole number in range. Decimal text
// must fit int32. Hex text after $, x, X, 0x or 0X is taken as a 32-bit pattern and then negated
// if signed. So $FFFFFFFF is -1, -$FFFFFFFF is 1, and -$80000000 wraps back to INT32_MIN.
TEST(ReadWholeNumber, ReadsLineTwoByTheWholeNumberRules) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> value;
  };
  // Hex is limited by significant digits: "$000000001" has nine digits but only one significant,
  // while "$100000000" needs 33 bits and is refused.
  const Case cases[] = {
      // decimal
      {"0", 0},
      {"3", 3},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"00000000000000000001", 1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // blanks: leading only, and only 0x20
      {"   42", 42},
      {"5 ", std::nullopt},
      {"- 5", std::nullopt},
      {"\t5", std::nullopt},
      // the text ends at its first NUL
      {"5\0junk"s, 5},
      {"\0" "5"s, std::nullopt},
      // hexadecimal forms
      {"$A", 10},
      {"$a", 10},
      {"xff", 255},
      {"Xff", 255},
      {"0x10", 16},
      {"0X10", 16},
      {"+x1F", 31},
      {"-$A", -10},
      {"$FFFFFFFF", -1},
      {"$7FFFFFFF", INT32_MAX},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"-$FFFFFFFF", 1},
      {"$000000001", 1},  // nine digits, eight significant
      {"$100000000", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"$G", std::nullopt},
      {"0x-1", std::nullopt},
      {"$A ", std::nullopt},
      // anything else
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"5\r", std::nullopt},
  };
  // The text is quoted so that empty and blank-only cases are visible in a failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(ReadWholeNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

// Starts from the defaults and overrides only the four fields these tests vary.
DateTimeSettings DesktopSettings(const char* dateSeparator, const char* shortDateFormat, const char* timeSeparator,
                                 const char* decimalSeparator) {
  DateTimeSettings s = DefaultDateTimeSettings();
  s.dateSeparator = dateSeparator;
  s.shortDateFormat = shortDateFormat;
  s.timeSeparator = timeSeparator;
  s.decimalSeparator = decimalSeparator;
  return s;
}

// Line 1 is the service's text; the desktop's separators and field order must not
// matter (a Chinese desktop writes yyyy/M/d).
TEST(ReadServiceTime, ReadsTheServiceFormatWhateverTheDesktopSettings) {
  struct Desktop {
    const char* name;
    DateTimeSettings settings;
  };
  // Each case below must read the same under every desktop here, including ones whose separators
  // or field order differ from the service's.
  const Desktop desktops[] = {
      {"defaults (\"/\", month first)", DefaultDateTimeSettings()},
      {"Simplified Chinese", DesktopSettings("/", "yyyy/M/d", ":", ".")},
      {"day first with dots", DesktopSettings(".", "dd.MM.yyyy", ".", ",")},
      {"already the service's", DesktopSettings("-", "yyyy-mm-dd", ":", ".")},
  };
  struct Case {
    const char* line;
    const char* fields;
  };
  // Missing fields read as zero. Single-digit month, day, hour and minute are accepted. Text after
  // a complete time is ignored.
  const Case cases[] = {
      {"2012-05-08 12:12:25", "2012-05-08 12:12:25.000"},
      {"2012-5-8 9:5", "2012-05-08 09:05:00.000"},
      {"2012-05-08 12:12:25.347", "2012-05-08 12:12:25.347"},
      {"2012-05-08 10:00:00 and more", "2012-05-08 10:00:00.000"},
      {"2012-05-08", "2012-05-08 00:00:00.000"},
  };
  for (const Desktop& d : desktops) {
    for (const Case& c : cases) {
      EXPECT_EQ(Fields(ReadServiceTime(c.line, d.settings)), c.fields) << d.name << ": " << c.line;
    }
    EXPECT_EQ(ReadServiceTime("1998-01-01 00:00:01", d.settings), NotFetchedTime) << d.name;
  }
}

TEST(ReadServiceTime, RejectsWhatIsNotTheServiceFormat) {
  const DateTimeSettings chinese = DesktopSettings("/", "yyyy/M/d", ":", ".");
  const char* lines[] = {
      "2012/05/08 12:12:25",              // the desktop's separator is not the service's
      "\xEF\xBB\xBF" "2012-05-08 12:12:25",  // a byte-order mark is part of the line
      "2012-02-30 10:00:00",
      "2012-05-08 24:00:00",
      "",
      "   ",
  };
  // Each line must throw DateTimeReadError with the line quoted in its message. A line that reads
  // instead is recorded by ADD_FAILURE, and the loop goes on to the next line.
  for (const char* line : lines) {
    try {
      ReadServiceTime(line, chinese);
      ADD_FAILURE() << "read: " << line;
    } catch (const DateTimeReadError& e) {
      EXPECT_EQ(e.what(), "'"s + line + "' is not a valid date and time");
    }
  }
}

// The GBK bytes decode on every platform. Plain ASCII comes back unchanged.
TEST(NoticeText, ShowsTheSystemCodePageAsUtf8) {
  const std::string gbk = "\xB7\xFE\xCE\xF1\xC6\xF7\xCE\xAC\xBB\xA4\xCD\xA8\xD6\xAA";  // 服务器维护通知
  EXPECT_EQ(NoticeText(gbk), "服务器维护通知");
  EXPECT_EQ(NoticeText("Notice 1.2"), "Notice 1.2");
#ifndef _WIN32
  // The Linux code page is UTF-8: a UTF-8 notice stays as sent, and bytes that
  // are neither UTF-8 nor GB18030 become replacement characters.
  EXPECT_EQ(NoticeText("服务器维护通知"), "服务器维护通知");
  // The 0xFF byte becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(NoticeText("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
#endif
}

// A '.' is appended only when the last byte compares above '.' (0x2E). '!' (0x21) and '-' (0x2D)
// are below it, so no stop is added. '/' (0x2F), '?' (0x3F), letters and UTF-8 bytes (0x80 and up)
// are above it, so one is added. Empty text stays empty.
TEST(ErrorBoxText, AddsAFullStopAfterCharactersSortingAfterIt) {
  struct Case {
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {"Thread creation error: Resource temporarily unavailable",
       "Thread creation error: Resource temporarily unavailable."},
      {"'x' is not a valid date and time", "'x' is not a valid date and time."},
      {"Done.", "Done."},
      {"Why?", "Why?."},  // '?' sorts after '.'
      {"Stop!", "Stop!"},
      {"a-", "a-"},
      {"a/", "a/."},
      {"时间", "时间."},  // UTF-8 bytes sort after '.'
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.text) << c.message;
}

}  // namespace
