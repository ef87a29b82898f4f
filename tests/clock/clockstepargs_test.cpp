// The clock step's command line (clock/clockstepargs.h): what the program
// writes, what the step reads back, and everything else refused. Runs in the
// Linux build and, with Windows' 16-bit wide characters, under Wine.
#include "clock/clockstepargs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace {

using namespace std::string_literals;

// A name for the test's output: the wide text with every character outside
// ASCII as \x{...}.
std::string Printable(std::wstring_view text) {
  // Characters 0x20 to 0x7E are copied; any other is written in upper-case hex, e.g. a tab as
  // \x{9}.
  std::string out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out;
}

// The counter's frequency: 10,000,000 counts a second.
constexpr std::int64_t Hz = 10'000'000;
constexpr std::int64_t Now = 1'000'000'000'000;  // 100,000 s; a day is 864'000'000'000 counts

TEST(ClockStepArgument, IsWrittenAndReadBackExactly) {
  EXPECT_EQ(ClockStepArgument({2026, 12, 0, 17, 5, 0, 1, 123}, 42),
            L"--set-clock=2026-12-17T05:00:01.123@0000000000000000042");
  // The counters run from Now - 1 up to Now itself, so none is after the step's start; the oldest,
  // 999,999,000,042, is 999,958 counts, about 0.1 s, back.
  struct Case {
    SystemTimeFields fields;
    std::int64_t counter;
    const wchar_t* text;
  } cases[] = {
      {{2026, 12, 0, 17, 5, 0, 1, 123}, 999'999'000'042, L"--set-clock=2026-12-17T05:00:01.123@0000000999999000042"},
      {{1601, 1, 0, 1, 0, 0, 0, 0}, Now - 1, L"--set-clock=1601-01-01T00:00:00.000@0000000999999999999"},
      {{9999, 12, 0, 31, 23, 59, 59, 999}, Now, L"--set-clock=9999-12-31T23:59:59.999@0000001000000000000"},
      {{2000, 2, 0, 29, 12, 30, 45, 7}, 999'999'999'000, L"--set-clock=2000-02-29T12:30:45.007@0000000999999999000"},
  };
  // Each written text must parse back, against Now, to the very fields and counter it came from.
  for (const auto& c : cases) {
    const std::wstring argument = ClockStepArgument(c.fields, c.counter);
    EXPECT_EQ(argument, c.text);
    const ClockStepParse parse = ParseClockStepArguments(argument, Now, Hz);
    ASSERT_EQ(parse.status, ClockStepSet) << Printable(argument);
    EXPECT_EQ(parse.request.fields, c.fields) << Printable(argument);
    EXPECT_EQ(parse.request.counter, c.counter) << Printable(argument);
  }
}

// What the program could only write from fields or a counter no step takes:
// the step refuses the text it makes.
TEST(ClockStepArgument, FieldsOutOfRangeAreWrittenSoThatTheStepRefusesThem) {
  struct Case {
    const char* name;
    SystemTimeFields fields;
    std::int64_t counter;
  } cases[] = {
      {"a negative counter", {2026, 12, 0, 17, 5, 0, 1, 123}, -42},
      {"the most negative counter", {2026, 12, 0, 17, 5, 0, 1, 123}, INT64_MIN},
      {"a five-digit year", {10000, 1, 0, 1, 0, 0, 0, 0}, 1},
      {"a four-digit millisecond", {2026, 1, 0, 1, 0, 0, 0, 1000}, 1},
      {"month 0", {2026, 0, 0, 1, 0, 0, 0, 0}, 1},
  };
  // The test requires only that the step does not set; it does not pin which refusal each case
  // gets.
  for (const auto& c : cases) {
    EXPECT_NE(ParseClockStepArguments(ClockStepArgument(c.fields, c.counter), Now, Hz).status, ClockStepSet)
        << c.name;
  }
  // A negative counter still takes 19 characters, with the sign first, so the reader finds a sign
  // where a digit must be.
  EXPECT_EQ(ClockStepArgument({2026, 12, 0, 17, 5, 0, 1, 123}, -42),
            L"--set-clock=2026-12-17T05:00:01.123@-000000000000000042");
}

// Each refusal has its own exit code. Malformed covers any departure from the exact grammar.
// OutOfRange covers values that no calendar date, time of day or signed 64-bit counter holds,
// years before 1601 among them. FromTheFuture covers counters after Now, and Stale covers counters
// a day or more before it.
TEST(ClockStepArgument, EverythingElseIsRefusedWithItsOwnCode) {
  // Its counter is 1,000 counts (0.1 ms) before Now, so it passes the freshness checks, and in
  // each case only the changed part decides the result.
  const std::wstring valid = L"--set-clock=2026-12-17T05:00:01.123@0000000999999999000";
  struct Case {
    const char* name;
    std::wstring argument;
    ClockStepExit expected;
  } cases[] = {
      {"valid", valid, ClockStepSet},
      {"nothing", L"", ClockStepMalformed},
      {"the option alone", L"--set-clock", ClockStepMalformed},
      {"no equals sign", L"--set-clock 2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"a second argument", valid + L" --set-clock=2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"a trailing blank", valid + L" ", ClockStepMalformed},
      {"a leading blank", L" " + valid, ClockStepMalformed},
      {"a trailing NUL", valid + std::wstring(1, L'\0'), ClockStepMalformed},
      {"a NUL for a digit", L"--set-clock=2026-12-17T05:00:01.123@00000009999\0" L"9999000"s, ClockStepMalformed},
      {"quoted", L"\"" + valid + L"\"", ClockStepMalformed},
      {"upper case option", L"--SET-CLOCK=2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"one hyphen", L"-set-clock=2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"an en dash", L"\x2013set-clock=2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"a slash", L"/set-clock=2026-12-17T05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"a lower-case t", L"--set-clock=2026-12-17t05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"no milliseconds", L"--set-clock=2026-12-17T05:00:01@0000000999999999000", ClockStepMalformed},
      {"a short counter", L"--set-clock=2026-12-17T05:00:01.123@42", ClockStepMalformed},
      {"a long counter", L"--set-clock=2026-12-17T05:00:01.123@00000000999999999000", ClockStepMalformed},
      {"a sign", L"--set-clock=2026-12-17T05:00:01.123@-000000000000000042", ClockStepMalformed},
      {"a plus sign", L"--set-clock=2026-12-17T05:00:01.123@+000000000000000042", ClockStepMalformed},
      {"a blank for a digit", L"--set-clock=2026-12-17T 5:00:01.123@0000000999999999000", ClockStepMalformed},
      {"a space for the T", L"--set-clock=2026-12-17 05:00:01.123@0000000999999999000", ClockStepMalformed},
      {"a full-width digit", L"--set-clock=2026-12-17T05:00:0\xFF11.123@0000000999999999000", ClockStepMalformed},
      {"an Arabic-Indic digit", L"--set-clock=2026-12-17T05:00:0\x0661.123@0000000999999999000", ClockStepMalformed},
      {"a lone surrogate for a digit",
       L"--set-clock=2026-12-17T05:00:0" + std::wstring(1, static_cast<wchar_t>(0xD831)) + L".123@0000000999999999000",
       ClockStepMalformed},
      {"month 13", L"--set-clock=2026-13-17T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"month 0", L"--set-clock=2026-00-17T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"day 0", L"--set-clock=2026-12-00T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"day 32", L"--set-clock=2026-01-32T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"31 April", L"--set-clock=2026-04-31T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"30 February", L"--set-clock=2026-02-30T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"29 February of a common year", L"--set-clock=2100-02-29T05:00:01.123@0000000999999999000",
       ClockStepOutOfRange},
      {"29 February of a leap year", L"--set-clock=2000-02-29T05:00:01.123@0000000999999999000", ClockStepSet},
      {"hour 24", L"--set-clock=2026-12-17T24:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"minute 60", L"--set-clock=2026-12-17T05:60:01.123@0000000999999999000", ClockStepOutOfRange},
      {"second 60", L"--set-clock=2026-12-17T05:00:60.123@0000000999999999000", ClockStepOutOfRange},
      {"year 0000", L"--set-clock=0000-12-17T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"year 1600", L"--set-clock=1600-12-17T05:00:01.123@0000000999999999000", ClockStepOutOfRange},
      {"year 1601", L"--set-clock=1601-01-01T00:00:00.000@0000000999999999000", ClockStepSet},
      {"year 9999", L"--set-clock=9999-12-31T23:59:59.999@0000000999999999000", ClockStepSet},
      {"the largest 63-bit counter", L"--set-clock=2026-12-17T05:00:01.123@9223372036854775807",
       ClockStepFromTheFuture},
      {"a counter of 2^63", L"--set-clock=2026-12-17T05:00:01.123@9223372036854775808", ClockStepOutOfRange},
      {"a counter beyond 64 bits", L"--set-clock=2026-12-17T05:00:01.123@9999999999999999999", ClockStepOutOfRange},
      {"a counter after the step's start", L"--set-clock=2026-12-17T05:00:01.123@0000001000000000001",
       ClockStepFromTheFuture},
      {"a counter at the step's start", L"--set-clock=2026-12-17T05:00:01.123@0000001000000000000", ClockStepSet},
      {"a counter a day back", L"--set-clock=2026-12-17T05:00:01.123@0000000136000000000", ClockStepStale},
      {"a counter a little less than a day back", L"--set-clock=2026-12-17T05:00:01.123@0000000136000010000",
       ClockStepSet},
  };
  // Freshness, worked: Now is 1,000,000,000,000 counts and a day is 864,000,000,000, so a counter
  // of 136,000,000,000 is a whole day back and stale. A counter 10,000 counts (1 ms) later is
  // still taken. A counter above Now is from the future, and one past INT64_MAX cannot be held and
  // is out of range.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseClockStepArguments(c.argument, Now, Hz).status, c.expected) << c.name;
  }
  // No frequency: no way to tell how long ago the click was.
  EXPECT_EQ(ParseClockStepArguments(valid, Now, 0).status, ClockStepStale);
  // A negative frequency is refused just as zero is.
  EXPECT_EQ(ParseClockStepArguments(valid, Now, -Hz).status, ClockStepStale);
}

// Only a command line with no argument at all opens the window. Any other is
// the step's, which refuses all but its own: nearly the step's, a user's own
// switch, anything.
TEST(ClockStepCommandLine, AnyArgumentMakesTheStepAndOnlyItsOwnIsTaken) {
  // Quoted because the path holds a blank.
  const std::wstring program = L"\"C:\\Program Files\\TimeSync\\TimeSync.exe\"";
  const std::wstring valid = L"--set-clock=2026-12-17T05:00:01.123@0000000999999999000";
  // step is what IsClockStepCommandLine must return; parsed is checked only when step is true.
  struct Case {
    const char* name;
    std::wstring commandLine;
    bool step;
    ClockStepExit parsed;  // for a step
  } cases[] = {
      {"the step's own", program + L" " + valid, true, ClockStepSet},
      {"the step's own, the name unquoted", L"TimeSync.exe " + valid, true, ClockStepSet},
      {"the step's own after a tab and blanks", L"TimeSync.exe \t " + valid, true, ClockStepSet},
      {"the program alone, quoted", program, false, ClockStepMalformed},
      {"the program alone", L"TimeSync.exe", false, ClockStepMalformed},
      {"the program and blanks", program + L"  \t ", false, ClockStepMalformed},
      {"nothing at all", L"", false, ClockStepMalformed},
      {"an unclosed quote", L"\"C:\\TimeSync\\TimeSync.exe " + valid, false, ClockStepMalformed},
      {"a user's switch", L"TimeSync.exe /help", true, ClockStepMalformed},
      {"/x", program + L" /x", true, ClockStepMalformed},
      {"the step's switch with a slash", program + L" /set-clock=2026-12-17T05:00:01.123@0000000999999999000", true,
       ClockStepMalformed},
      {"upper case", program + L" --SET-CLOCK=2026-12-17T05:00:01.123@0000000999999999000", true,
       ClockStepMalformed},
      {"quoted", program + L" \"" + valid + L"\"", true, ClockStepMalformed},
      {"an en dash", program + L" \x2013set-clock=2026-12-17T05:00:01.123@0000000999999999000", true,
       ClockStepMalformed},
      {"an em dash", program + L" \x2014set-clock=2026-12-17T05:00:01.123@0000000999999999000", true,
       ClockStepMalformed},
      {"a full-width hyphen", program + L" \xFF0D\xFF0Dset-clock=2026-12-17T05:00:01.123@0000000999999999000", true,
       ClockStepMalformed},
      {"the option alone", L"TimeSync.exe --set-clock", true, ClockStepMalformed},
      {"another argument first", L"TimeSync.exe anything " + valid, true, ClockStepMalformed},
      {"a file dropped on the program", program + L" \"C:\\Users\\a\\Desktop\\notes.txt\"", true,
       ClockStepMalformed},
      {"the option inside the program's name", L"\"C:\\a --set-clock=\\TimeSync.exe\"", false, ClockStepMalformed},
      {"a NUL after the name", L"TimeSync.exe " + std::wstring(1, L'\0'), true, ClockStepMalformed},
  };
  // Per the cases, a line is a step when anything but blanks follows the program's name; the parse
  // is then checked on what ArgumentsOf leaves.
  for (const auto& c : cases) {
    EXPECT_EQ(IsClockStepCommandLine(c.commandLine), c.step) << c.name;
    if (c.step) {
      EXPECT_EQ(ParseClockStepArguments(ArgumentsOf(c.commandLine), Now, Hz).status, c.parsed) << c.name;
    }
  }
}

TEST(ClockStepCommandLine, ArgumentsFollowTheProgramsNameAndTheBlanksAfterIt) {
  struct Case {
    const wchar_t* commandLine;
    const wchar_t* arguments;
  } cases[] = {
      {L"\"C:\\Program Files\\T.exe\" a b", L"a b"},
      {L"\"C:\\Program Files\\T.exe\"a", L"a"},
      {L"C:\\T.exe\t\t a ", L"a "},
      {L"T.exe", L""},
      {L"\"T.exe", L""},
      {L"\"\" x", L"x"},
      {L" x", L"x"},
      {L"", L""},
  };
  // A quoted name ends at its closing quote even with no blank after it, and an unclosed quote
  // makes the whole line the name; blanks and tabs after the name are skipped, trailing ones kept.
  for (const auto& c : cases) EXPECT_EQ(ArgumentsOf(c.commandLine), c.arguments) << Printable(c.commandLine);
}

// Mutations of a valid argument: each is either refused or read as exactly
// the argument that writes it again. Never anything between.
TEST(ClockStepArgument, MutatedArgumentsAreRefusedOrReadExactly) {
  // A fixed seed: every run tries the same 20,000 mutations, so a failure can be replayed from its
  // printed text.
  std::mt19937 random(20261217);
  // The grammar's own characters, a blank, a tab, a quote, a stray letter and three characters
  // outside ASCII of the kinds the refusal cases use.
  const std::wstring alphabet = L"0123456789-:T.@= \t\"x\xFF10\x0660\x2013";
  const std::wstring valid = ClockStepArgument({2026, 12, 0, 17, 5, 0, 1, 123}, 999'999'999'000);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::wstring text = valid;
    // One to three edits, each a replacement, insertion, erasure or truncation at a random
    // position.
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // On an empty text the position is 0: replacement and erasure then do nothing, insertion
      // adds the character, and truncation keeps it empty.
      const std::size_t at = text.empty() ? 0 : random() % text.size();
      const wchar_t c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          if (!text.empty()) text[at] = c;
          break;
        case 1:
          // The position is below the size, so insertion never appends at the very end of a
          // non-empty text.
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 2:
          if (!text.empty()) text.erase(at, 1);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    const ClockStepParse parse = ParseClockStepArguments(text, Now, Hz);
    if (parse.status == ClockStepSet) {
      ++accepted;
      // An accepted text must be exactly what the writer makes from what was read, so the reader
      // takes no variant spelling of a value.
      ASSERT_EQ(ClockStepArgument(parse.request.fields, parse.request.counter), text) << Printable(text);
    } else {
      // Any refusal must be one of the four known codes.
      ASSERT_TRUE(parse.status == ClockStepMalformed || parse.status == ClockStepOutOfRange ||
                  parse.status == ClockStepFromTheFuture || parse.status == ClockStepStale)
          << Printable(text);
    }
  }
  // Without this check, mutations that all broke the text would let the loop pass without ever
  // testing acceptance.
  EXPECT_GT(accepted, 0) << "no mutation kept the grammar: the test tried nothing valid";
}

TEST(ClockStepApplyLimit, TheChangeIsMadeOnlySoonAfterTheStepsStart) {
  constexpr std::int64_t start = 5'000'000'000;
  // The cases pin the limit at 20 s to the count: 200,000,000 counts at 10 MHz is in time and one
  // more is not; at 3 GHz, 60,000,000,000 counts is 20 s and 63,000,000,000 is 21 s.
  struct Case {
    const char* name;
    std::int64_t atStart, now, frequency;
    std::chrono::milliseconds limit;
    bool inTime;
  } cases[] = {
      {"at once", start, start, Hz, ClockStepApplyLimit, true},
      {"19.999 s on", start, start + 199'990'000, Hz, ClockStepApplyLimit, true},
      {"20 s on, to the count", start, start + 20 * Hz, Hz, ClockStepApplyLimit, true},
      {"one count past 20 s", start, start + 20 * Hz + 1, Hz, ClockStepApplyLimit, false},
      {"a minute on", start, start + 60 * Hz, Hz, ClockStepApplyLimit, false},
      {"a day on", start, start + 86400 * Hz, Hz, ClockStepApplyLimit, false},
      {"the counter ran backwards", start, start - 1, Hz, ClockStepApplyLimit, false},
      {"no frequency", start, start, 0, ClockStepApplyLimit, false},
      {"a negative frequency", start, start + 1, -Hz, ClockStepApplyLimit, false},
      {"the whole counter range on", 0, INT64_MAX, Hz, ClockStepApplyLimit, false},
      {"the whole range at the largest frequency", INT64_MIN, INT64_MAX, INT64_MAX, ClockStepApplyLimit, true},
      {"1.4 s of a 1.5 s limit", start, start + 14 * Hz / 10, Hz, std::chrono::milliseconds(1500), true},
      {"1.6 s of a 1.5 s limit", start, start + 16 * Hz / 10, Hz, std::chrono::milliseconds(1500), false},
      {"a frequency of 3 GHz, 20 s on", start, start + 60'000'000'000, 3'000'000'000, ClockStepApplyLimit, true},
      {"a frequency of 3 GHz, 21 s on", start, start + 63'000'000'000, 3'000'000'000, ClockStepApplyLimit, false},
  };
  // A counter that ran back, or a frequency of zero or below, is never in time. The INT64_MIN to
  // INT64_MAX span at the largest frequency is about 2 s and in time, so that span must be
  // measured without overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(WithinClockStepApplyLimit(c.atStart, c.now, c.frequency, c.limit), c.inTime) << c.name;
  }
}

}  // namespace
