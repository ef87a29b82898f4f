// The Windows support library under Wine: the conversions on a Simplified
// Chinese desktop (code page 936), the holders, the program's own path (at
// the longest path a program starts from too), the system's words for an
// error code.
// Started with --write-program-path FILE, this program only writes its own
// path to FILE, UTF-8, and ends (the long-path test runs a copy of itself so).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "winsupport/comref.h"
#include "winsupport/handles.h"
#include "winsupport/programpath.h"
#include "winsupport/systemmessage.h"
#include "winsupport/text.h"

namespace {

using namespace std::string_literals;

// ---- UTF-8 and UTF-16 ------------------------------------------------------

struct Utf8Case {
  const char* name;
  std::string utf8;
  // An empty optional marks input that WideFromUtf8 must refuse; rows that hold a value are also
  // reused by the round-trip test below.
  std::optional<std::wstring> wide;  // none: refused
};

// The "s" suffix makes std::string and std::wstring literals, so the NUL in the "a NUL inside" row
// is kept rather than ending the text at "a".
const Utf8Case Utf8Cases[] = {
    {"empty", "", L""},
    {"ascii", "2012-05-08 12:12:25", L"2012-05-08 12:12:25"},
    {"chinese", "下午", L"\u4E0B\u5348"},
    {"a NUL inside", "a\0b"s, L"a\0b"s},
    {"two bytes", "\xC3\xA9", L"\u00E9"},
    {"the last of the BMP", "\xEF\xBF\xBF", L"\uFFFF"},
    {"beyond the BMP: a surrogate pair", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
    {"the last code point", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
    {"a stray continuation byte", "a\x80" "b", std::nullopt},
    {"a byte never in UTF-8", "a\xFF", std::nullopt},
    {"a sequence cut off", "\xE4\xB8", std::nullopt},
    {"a sequence cut off before ASCII", "\xE4\xB8" "a", std::nullopt},
    {"an overlong slash", "\xC0\xAF", std::nullopt},
    {"an overlong NUL", "\xC0\x80", std::nullopt},
    {"a high surrogate's code", "\xED\xA0\x80", std::nullopt},
    {"a low surrogate's code", "\xED\xBF\xBF", std::nullopt},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
    {"GBK bytes are not UTF-8", "\xCF\xC2\xCE\xE7", std::nullopt},
};

// The result must equal the row's optional exactly: a refused row matches only std::nullopt, and
// an accepted row must match every code unit, the embedded NUL and the surrogate pairs included.
TEST(Text, WideFromUtf8TakesWellFormedUtf8AndRefusesTheRest) {
  for (const Utf8Case& c : Utf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winsupport::WideFromUtf8(c.utf8), c.wide);
  }
}

TEST(Text, WellFormedTextComesBackAsItWent) {
  for (const Utf8Case& c : Utf8Cases) {
    // Refused rows have no wide form to convert back from, so only the accepted rows are checked
    // in both directions.
    if (!c.wide) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winsupport::Utf8FromWide(*c.wide), c.utf8);
    // For well-formed input the replacing conversion must give exactly what the strict one gives,
    // so replacement never touches valid text.
    EXPECT_EQ(winsupport::WideFromUtf8OrReplaced(c.utf8), *c.wide);
  }
}

TEST(Text, WhatIsShownHasEachIllFormedSequenceAsTheReplacementCharacter) {
  struct Case {
    std::string utf8;
    std::wstring shown;
  };
  // "\xFF\xFE" gives two replacement characters, so each bad byte is replaced on its own rather
  // than a whole run becoming one, and text around a bad byte is kept.
  const Case cases[] = {
      {"a\x80" "b", L"a\uFFFDb"},
      {"a\xFF", L"a\uFFFD"},
      {"\xFF\xFE", L"\uFFFD\uFFFD"},
      {"下\xFF午", L"\u4E0B\uFFFD\u5348"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(winsupport::WideFromUtf8OrReplaced(c.utf8), c.shown);
  }
}

TEST(Text, AnUnpairedSurrogateBecomesTheReplacementCharacter) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  // Each unpaired code unit becomes the three-byte UTF-8 replacement character, so the output
  // stays well-formed.
  const Case cases[] = {
      {L"a\xD800" L"b", "a\xEF\xBF\xBD" "b"},
      {L"a\xDC00", "a\xEF\xBF\xBD"},
      {L"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the pair's halves the wrong way round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(winsupport::Utf8FromWide(c.wide), c.utf8);
  }
}

// ---- the system code page (936 on this desktop) ----------------------------

class SystemCodePage : public ::testing::Test {
 protected:
  // An ASSERT in SetUp skips the test body, so on any other code page every test of this fixture
  // fails at this check instead of comparing the GBK tables.
  void SetUp() override { ASSERT_EQ(::GetACP(), 936u) << "the tests run on a Simplified Chinese desktop (LANG)"; }
};

TEST_F(SystemCodePage, GbkTextBothWays) {
  struct Case {
    std::string gbk;
    std::string utf8;
  };
  const Case cases[] = {
      {"", ""},
      {"Notice 1.2", "Notice 1.2"},
      {"\xCF\xC2\xCE\xE7", "下午"},
      {"\xC9\xCF\xCE\xE7", "上午"},
      {"\xB7\xFE\xCE\xF1\xC6\xF7\xCE\xAC\xBB\xA4\xCD\xA8\xD6\xAA", "服务器维护通知"},
      {"2012-05-08 \xCF\xC2\xCE\xE7 12:12:25", "2012-05-08 下午 12:12:25"},
  };
  // Every row is checked both ways; the empty row must give an empty string, not a refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(winsupport::Utf8FromSystemCodePage(c.gbk), c.utf8);
    EXPECT_EQ(winsupport::SystemCodePageFromUtf8(c.utf8), c.gbk);
  }
}

TEST_F(SystemCodePage, BytesWithoutACharacterStillGiveUtf8) {
  // Decoded as Windows decodes 936, whatever it makes of them: never refused,
  // always well-formed UTF-8, what can be read kept.
  for (const std::string& bytes : {"A\xFF"s, "\x80"s, "\xCF"s, "\xCF\xC2\xCE"s, "a\0b"s}) {
    SCOPED_TRACE(bytes);
    const std::optional<std::string> utf8 = winsupport::Utf8FromSystemCodePage(bytes);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_FALSE(utf8->empty());
    // Re-reading the result with the strict reader proves the decoded text is well-formed UTF-8.
    EXPECT_TRUE(winsupport::WideFromUtf8(*utf8).has_value()) << *utf8;
  }
  EXPECT_EQ(winsupport::Utf8FromSystemCodePage("A\xFF")->front(), 'A');
  // value_or("") turns a refusal into an empty string, so this fails as a plain mismatch;
  // substr(0, 3) takes the three UTF-8 bytes of the first character, which survives the cut-off
  // second one.
  EXPECT_EQ(winsupport::Utf8FromSystemCodePage("\xCF\xC2\xCE").value_or("").substr(0, 3), "下");
}

TEST_F(SystemCodePage, TextNotUtf8IsRefusedAndWhatTheCodePageLacksIsItsDefault) {
  // The reverse direction is strict about its input: text that is not UTF-8, the GBK bytes
  // included, is refused outright.
  EXPECT_EQ(winsupport::SystemCodePageFromUtf8("a\xFF"), std::nullopt);
  EXPECT_EQ(winsupport::SystemCodePageFromUtf8("\xCF\xC2\xCE\xE7"), std::nullopt);
  EXPECT_EQ(winsupport::SystemCodePageFromUtf8("a\u0E01b"), "a?b");  // no Thai in GBK
}

// ---- holders ---------------------------------------------------------------

bool IsOpenHandle(HANDLE handle) {
  // GetHandleInformation fails on a handle that is no longer open, which makes it the probe for
  // whether a holder closed its handle.
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != FALSE;
}

TEST(Handles, AKernelHandleIsClosedOnceByWhoeverHoldsItLast) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    winsupport::UniqueHandle first(event);
    EXPECT_TRUE(first);
    // Moving transfers ownership: only second closes the event, at the end of this block.
    winsupport::UniqueHandle second(std::move(first));
    EXPECT_FALSE(first);  // a moved-from holder holds nothing
    EXPECT_EQ(second.get(), event);
    EXPECT_TRUE(IsOpenHandle(event));
  }
  EXPECT_FALSE(IsOpenHandle(event));

  HANDLE kept = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(kept, nullptr);
  { EXPECT_EQ(winsupport::UniqueHandle(kept).Release(), kept); }
  EXPECT_TRUE(IsOpenHandle(kept));
  winsupport::UniqueHandle later(kept);
  HANDLE other = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Reset closes the handle held before taking the new one; other is then closed when later goes
  // out of scope.
  later.Reset(other);
  EXPECT_FALSE(IsOpenHandle(kept));
  EXPECT_TRUE(IsOpenHandle(other));
}

TEST(Handles, NeitherNullNorInvalidHandleValueIsAHandle) {
  EXPECT_FALSE(winsupport::UniqueHandle());
  EXPECT_FALSE(winsupport::UniqueHandle(INVALID_HANDLE_VALUE));
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, so a failed open must read as an empty
  // holder.
  const winsupport::UniqueHandle missing(::CreateFileW(L"C:\\no such folder\\no such file", GENERIC_READ, 0,
                                                       nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(missing);
}

TEST(Handles, ARegistryKeyReceivedIsClosedWithItsHolder) {
  const wchar_t* name = L"Software\\TimeSyncWinsupportTest";
  HKEY raw = nullptr;
  {
    winsupport::UniqueRegistryKey key;
    // Receive() gives the API the address to write the new key into, so the holder owns it from
    // the moment it is created.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, name, 0, nullptr, 0, KEY_READ | KEY_SET_VALUE, nullptr,
                                key.Receive(), nullptr),
              ERROR_SUCCESS);
    raw = key.get();
    EXPECT_EQ(::RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
  }
  // Once the holder is gone, queries on the old key value fail, which shows the key was closed.
  EXPECT_NE(::RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
            ERROR_SUCCESS);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, name);
}

// A COM object that counts its references.
class Counted final : public IUnknown {
 public:
  // Each object starts with one reference, as a freshly made COM object does; released_ counts
  // every Release call across the object's life.
  explicit Counted(int& released) : released_(released) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // Release never deletes the object, because the test objects live on the stack.
  ULONG STDMETHODCALLTYPE Release() override {
    ++released_;
    return --references_;
  }
  ULONG references_ = 1;

 private:
  int& released_;
};

// Acts like an API filling a COM out-parameter: it adds a reference, then writes the pointer.
void HandOut(IUnknown* object, IUnknown** out) {
  object->AddRef();
  *out = object;
}

TEST(ComRef, EachReferenceHeldIsReleasedOnce) {
  int releasedA = 0, releasedB = 0;
  Counted a(releasedA), b(releasedB);
  {
    const winsupport::ComRef<IUnknown> owned(&a);  // takes over the reference a was made with
    EXPECT_TRUE(owned);
    EXPECT_EQ(owned.get(), &a);
  }
  EXPECT_EQ(releasedA, 1);
  EXPECT_EQ(a.references_, 0u);

  {
    winsupport::ComRef<IUnknown> out;
    EXPECT_FALSE(out);
    // &out yields the out-parameter pointer, as a COM call expects.
    HandOut(&b, &out);
    EXPECT_EQ(b.references_, 2u);
    HandOut(&a, &out);  // written again: the reference to b held before is released first
    EXPECT_EQ(releasedB, 1);
    EXPECT_EQ(a.references_, 1u);
  }
  // When the block ends, out releases a, its second Release overall; b keeps only the reference it
  // was made with.
  EXPECT_EQ(releasedA, 2);
  EXPECT_EQ(a.references_, 0u);
  EXPECT_EQ(b.references_, 1u);
}

// ---- the program's path ----------------------------------------------------

std::wstring Lower(std::wstring text) {
  // File names are compared after lowering each code unit, since the case the system reports may
  // differ from the case a path was written in.
  for (wchar_t& c : text) c = static_cast<wchar_t>(::towlower(c));
  return text;
}

TEST(ProgramPath, IsThisProgramsFile) {
  const std::wstring path = winsupport::ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(Lower(std::filesystem::path(path).filename().wstring()), L"win32_winsupport_tests.exe");
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
  EXPECT_NE(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Wine, as Windows without long paths, starts no program from a path of
// MAX_PATH characters or more: the longest it starts, MAX_PATH - 1 characters,
// fills the path's first buffer to its last character.
TEST(ProgramPath, IsWholeAtTheLongestPathAProgramStartsFrom) {
  wchar_t temp[MAX_PATH + 1] = L"";
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
  // Folders of 40 characters (one of them Chinese) in a folder named for this
  // run, and a file name that makes up the rest.
  const std::wstring top = std::wstring(temp) + L"winsupport-path-" + std::to_wstring(::GetCurrentProcessId()) +
                           L"-" + std::to_wstring(::GetTickCount64());
  std::wstring folder = top;
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr)) << ::GetLastError();
  // Each step adds 41 characters: a backslash, 39 letters and one Chinese character. It stops once
  // folder.size() + 61 reaches MAX_PATH, so the folder ends between 199 and 239 characters long.
  while (folder.size() + 41 + 20 < MAX_PATH) {
    // The letter depends on the current length, so nested folders get different names.
    folder += L"\\" + std::wstring(39, static_cast<wchar_t>(L'a' + folder.size() % 26)) + L"\u4E0B";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr)) << ::GetLastError();
  }
  // Subtracting the folder and its backslash from MAX_PATH - 1 gives the file name's length; a
  // 220-character folder leaves 38, that is 34 'c' plus ".exe".
  const std::size_t nameLength = MAX_PATH - 1 - folder.size() - 1;
  const std::wstring copy = folder + L"\\" + std::wstring(nameLength - 4, L'c') + L".exe";
  const std::wstring report = folder + L"\\path.txt";
  ASSERT_EQ(copy.size(), static_cast<std::size_t>(MAX_PATH - 1));
  // TRUE makes the copy fail if the file already exists.
  ASSERT_TRUE(::CopyFileW(winsupport::ProgramPath().c_str(), copy.c_str(), TRUE)) << ::GetLastError();

  // These arguments take wmain's --write-program-path branch in the copy, which writes its path
  // and exits without running the tests.
  std::wstring commandLine = L"\"" + copy + L"\" --write-program-path \"" + report + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(copy.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &started))
      << ::GetLastError();
  // The holders close both process handles on every exit from the test, failed assertions
  // included.
  const winsupport::UniqueHandle process(started.hProcess), thread(started.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u);

  std::ifstream in(std::filesystem::path(report), std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  // The strict reader refuses a report that is not valid UTF-8, so a wrongly encoded path fails
  // here instead of at the comparison.
  const std::optional<std::wstring> path = winsupport::WideFromUtf8(written);
  ASSERT_TRUE(path.has_value()) << written;
  EXPECT_EQ(Lower(*path), Lower(copy));

  std::error_code ignored;
  // Removing the top folder removes the whole nested tree and the copy; errors are ignored.
  std::filesystem::remove_all(std::filesystem::path(top), ignored);
}

// ---- the system's words ----------------------------------------------------

TEST(SystemMessageText, IsWindowsOwnWordsWithoutTheLineEnd) {
  for (DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_CANCELLED}) {
    SCOPED_TRACE(error);
    const std::string text = winsupport::SystemMessageText(error);
    ASSERT_FALSE(text.empty());
    // Each text must be valid UTF-8 and must not end in a newline, a carriage return or a space.
    EXPECT_TRUE(winsupport::WideFromUtf8(text).has_value()) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_NE(text.back(), ' ');
  }
  EXPECT_NE(winsupport::SystemMessageText(ERROR_FILE_NOT_FOUND), winsupport::SystemMessageText(ERROR_ACCESS_DENIED));
}

TEST(SystemMessageText, IsEmptyForACodeWithoutAMessage) {
  // The test expects this code to have no system message, and the result must then be an empty
  // string.
  EXPECT_EQ(winsupport::SystemMessageText(0x2000ABCDu), "");
}

// Writes this program's path to `report`, UTF-8; 0 when written.
int WriteProgramPath(const wchar_t* report) {
  const std::string path = winsupport::Utf8FromWide(winsupport::ProgramPath());
  // CREATE_NEW fails if the report already exists, returning 2 rather than overwriting it.
  const winsupport::UniqueHandle file(::CreateFileW(report, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!file) return 2;
  DWORD written = 0;
  // A failed or short write returns 3.
  return ::WriteFile(file.get(), path.data(), static_cast<DWORD>(path.size()), &written, nullptr) &&
                 written == path.size()
             ? 0
             : 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The path-writing mode is tested before InitGoogleTest, so its arguments never reach
  // googletest's own parsing.
  if (argc == 3 && std::wstring(argv[1]) == L"--write-program-path") return WriteProgramPath(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
