// The program's private working folder under real Wine: made with an access
// list of the user's alone, refused when its list lets others write it (also
// when that changes after its check, the worker holding it), a folder of each
// run's own inside it so that two runs at once never share a file, and the
// download into it from a real timesync-server in the prefix's own temporary
// folder as Wine gives it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock/clockstate.h"
#include "clock/datetime.h"
#include "tests/support/boxes.h"
#include "tests/support/meeting.h"
#include "timeservice/downloader.h"
#include "timeservice/mythread.h"
#include "timeservice/workfolder.h"
#include "timeservice/workfolder_windows.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* DownloadWarning = "获取服务器时间失败，请检查网络是否正常。";

// What stands in a folder, by name, relative to it: "name/" for a folder. Read
// from the folder's entries alone: nothing in it is opened (the answer file is
// shared for reading only while it is held). A folder that cannot be listed
// shows as "name/(unlisted)": Wine lets nobody else open a folder while a
// handle with DELETE access holds it, as a run's own folder is held.
void ListInto(const fs::path& folder, const std::string& prefix, std::vector<std::string>& names) {
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW((folder / L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) names.push_back(prefix + "(unlisted)");
    return;
  }
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::string narrow = fs::path(name).string();
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      names.push_back(prefix + narrow + "/");
      ListInto(folder / name, prefix + narrow + "/", names);
    } else {
      names.push_back(prefix + narrow);
    }
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
}

std::vector<std::string> Tree(const fs::path& folder) {
  std::vector<std::string> names;
  ListInto(folder, "", names);
  std::sort(names.begin(), names.end());
  return names;
}

// The folders directly in `folder`.
std::vector<std::string> FoldersIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const std::string& name : Tree(folder)) {
    if (name.back() == '/' && name.find('/') == name.size() - 1) names.push_back(name.substr(0, name.size() - 1));
  }
  return names;
}

bool Exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The access list of a folder in SDDL ("D:P(A;OICI;FA;;;S-1-...)"), read as
// the program reads it.
std::wstring AccessList(const fs::path& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  LPWSTR text = nullptr;
  std::wstring result = L"(no text)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
    result = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return result;
}

std::wstring UserSidText() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  std::wstring result;
  LPWSTR text = nullptr;
  if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    result = text;
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return result;
}

// The SIDs the folder's access list has entries for, other than the user's,
// SYSTEM's and Administrators' (whatever the entries allow); "(no list)" when
// it has none at all.
std::vector<std::wstring> OthersInAccessList(const fs::path& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return {L"(unreadable)"};
  }
  std::vector<std::wstring> others;
  if (!dacl) others.push_back(L"(no list)");
  const std::wstring user = UserSidText();
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, &text)) continue;
    const std::wstring sid = text;
    ::LocalFree(text);
    if (sid != user && sid != L"S-1-5-18" && sid != L"S-1-5-32-544") others.push_back(sid);
  }
  ::LocalFree(descriptor);
  return others;
}

// Gives the folder the access list `sddl` ("D:P(A;;FA;;;WD)"), not inherited.
// An empty text gives it no list at all, which lets everyone in.
bool SetAccessList(const fs::path& folder, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (!sddl.empty()) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
      return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  }
  const DWORD result =
      ::SetNamedSecurityInfoW(const_cast<LPWSTR>(folder.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              dacl, nullptr);
  if (descriptor) ::LocalFree(descriptor);
  return result == ERROR_SUCCESS;
}

// A temporary folder of the test's own, made as a user's %TEMP% is (what Wine
// gives a new folder), named by TMP and TEMP for the test's length, so that
// PrivateWorkFolder() puts TimeSync in it. Restored and removed afterwards.
class OwnTemporaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      wchar_t value[MAX_PATH + 1];
      const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH + 1);
      saved_.push_back(length > 0 && length <= MAX_PATH ? std::optional<std::wstring>(value) : std::nullopt);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    temporary_ = fs::temp_directory_path() /
                 ("timesync-workfolder-" + std::to_string(::GetCurrentProcessId()) + "-" + info->name());
    std::error_code ec;
    fs::remove_all(temporary_, ec);
    ASSERT_TRUE(::CreateDirectoryW(temporary_.c_str(), nullptr));
    for (const wchar_t* name : {L"TMP", L"TEMP"}) ::SetEnvironmentVariableW(name, temporary_.c_str());
    StoreServerTime(NotFetchedTime);
    ServerOffset = 0;
    ServerNotice.clear();
  }
  void TearDown() override {
    const wchar_t* names[] = {L"TMP", L"TEMP"};
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      ::SetEnvironmentVariableW(names[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    // A list a test gave may keep the folder from being removed.
    SetAccessList(temporary_ / L"TimeSync", L"");
    std::error_code ec;
    fs::remove_all(temporary_, ec);
    StoreServerTime(NotFetchedTime);
  }
  fs::path Own() const { return temporary_ / L"TimeSync"; }

  fs::path temporary_;
  std::vector<std::optional<std::wstring>> saved_;
};

// Writes one answer and counts its calls.
class CountingDownloader : public Downloader {
 public:
  int Download(const std::string&, DownloadTarget& file) override {
    ++calls;
    static const std::string answer = "2012-05-08 12:12:25\r\n";
    return file.Create() && file.Write(answer.data(), answer.size()) ? 0 : DownloadFileNotWritten;
  }
  int calls = 0;
};

// Made with the user's list alone: Windows keeps it as given (D:P(A;OICI;FA;;;
// user)); Wine keeps the folder's mode (0700) and reads SYSTEM in beside the
// user.
TEST_F(OwnTemporaryFolder, ThePrivateFolderIsMadeForTheUserAlone) {
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, Own());
  EXPECT_TRUE(IsPrivateWorkFolder(*folder));
  EXPECT_FALSE(IsPrivateWorkFolder(temporary_));
  EXPECT_EQ(OthersInAccessList(*folder), std::vector<std::wstring>{}) << ::testing::PrintToString(AccessList(*folder));
  EXPECT_NE(AccessList(*folder).find(L"(A;OICI;FA;;;" + UserSidText() + L")"), std::wstring::npos)
      << ::testing::PrintToString(AccessList(*folder));
  EXPECT_TRUE(WorkFolder(*folder, WorkFolder::Checks::Private).Held());
  EXPECT_EQ(PrivateWorkFolder(), folder) << "taken again as it is";
}

// The rule, put to access lists as written: the user, SYSTEM and
// Administrators may do anything; anyone else nothing that writes, deletes or
// takes over the folder.
TEST(AccessListRule, OnlyTheUserSystemAndAdministratorsMayWrite) {
  const std::wstring user = UserSidText();
  const std::wstring mine = L"D:P(A;OICI;FA;;;" + user + L")";
  struct Case {
    const char* name;
    std::wstring sddl;  // empty: no list at all
    bool othersMayWrite;
  } cases[] = {
      {"the user's alone", mine, false},
      {"the user, SYSTEM and Administrators", mine + L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {"everyone may read and list", mine + L"(A;OICI;FRFX;;;WD)", false},
      {"CREATOR OWNER, passed on only", mine + L"(A;OICIIO;GA;;;CO)", false},
      {"everyone denied writing", mine + L"(D;;FW;;;WD)", false},
      {"an empty list: nobody in", L"D:P", false},
      {"everyone may make files", mine + L"(A;;0x2;;;WD)", true},
      {"everyone may make folders", mine + L"(A;;0x4;;;WD)", true},
      {"everyone may write", mine + L"(A;OICI;FW;;;WD)", true},
      {"everyone, everything", mine + L"(A;OICI;FA;;;WD)", true},
      {"users may delete what is in it", mine + L"(A;;0x40;;;BU)", true},
      {"users may delete it", mine + L"(A;;SD;;;BU)", true},
      {"everyone may change its list", mine + L"(A;;WD;;;WD)", true},
      {"everyone may take it over", mine + L"(A;;WO;;;WD)", true},
      {"authenticated users, generic all", mine + L"(A;OICI;GA;;;AU)", true},
      {"everyone, generic write", mine + L"(A;;GW;;;WD)", true},
      {"everyone, passed on only", mine + L"(A;OICIIO;GA;;;WD)", true},
      {"CREATOR OWNER on the folder itself", mine + L"(A;;FA;;;CO)", true},
      {"no list at all", L"", true},
  };
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> tokenUser(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, tokenUser.data(), size, &size));
  ::CloseHandle(token);
  const PSID userSid = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (!c.sddl.empty()) {
      ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1,
                                                                         &descriptor, nullptr));
      BOOL present = FALSE, defaulted = FALSE;
      ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
      ASSERT_TRUE(present && dacl);
    }
    EXPECT_EQ(AccessListLetsOthersWrite(dacl, userSid), c.othersMayWrite);
    if (descriptor) ::LocalFree(descriptor);
  }
}

// A folder whose list lets everyone write is refused, when PrivateWorkFolder()
// looks and when the list changes after that look, before the worker holds the
// folder: nothing is then downloaded and the download failure is shown. (Wine
// keeps a list as the folder's mode: what it reads back for everyone is what
// "others" may do on the host.)
TEST_F(OwnTemporaryFolder, AFolderEveryoneMayWriteIsRefused) {
  const std::wstring mine = L"D:P(A;OICI;FA;;;" + UserSidText() + L")";
  struct Case {
    const char* name;
    std::wstring sddl;  // the folder's list; empty: none at all
    bool taken;
  } cases[] = {
      {"the user's alone", mine, true},
      {"everyone may read and list", mine + L"(A;OICI;FRFX;;;WD)", true},
      {"everyone may write", mine + L"(A;OICI;FW;;;WD)", false},
      {"everyone, everything", mine + L"(A;OICI;FA;;;WD)", false},
      {"no list at all", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetAccessList(Own(), L"");
    std::error_code ec;
    fs::remove_all(Own(), ec);
    const std::optional<fs::path> folder = PrivateWorkFolder();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(SetAccessList(*folder, c.sddl));
    SCOPED_TRACE(::testing::PrintToString(AccessList(*folder)));

    EXPECT_EQ(WorkFolder(*folder, WorkFolder::Checks::Private).Held(), c.taken) << "checked on the handle";
    EXPECT_TRUE(WorkFolder(*folder).Held()) << "any folder, as ever";
    CountingDownloader downloader;
    RecordingBoxes boxes;
    StoreServerTime(NotFetchedTime);
    TMyThread(FetchCollaborators{downloader, boxes, *folder, "http://127.0.0.1/do.asp"}).Execute();
    if (c.taken) {
      EXPECT_EQ(downloader.calls, 1);
      EXPECT_EQ(boxes.shown, std::vector<ShownBox>{});
      EXPECT_NE(ReadServerTime(), NotFetchedTime);
    } else {
      EXPECT_EQ(downloader.calls, 0) << "nothing downloaded into a folder others may write";
      EXPECT_EQ(boxes.shown, (std::vector<ShownBox>{{DownloadWarning, "提示", 0x30}}));
      EXPECT_EQ(ReadServerTime(), NotFetchedTime);
    }
    EXPECT_EQ(Tree(*folder), std::vector<std::string>{}) << "nothing made or left in it";
    EXPECT_EQ(PrivateWorkFolder().has_value(), c.taken) << "and when PrivateWorkFolder() looks";
  }
}

// Two instances of the program downloading at once into the one private
// A run that ended without its cleanup left its folder and answer file: the
// next run's first step removes them, and leaves a live run's folder.
TEST_F(OwnTemporaryFolder, AnEndedRunsFolderGoesAtTheNextRunAndALiveOneStays) {
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder);
  const fs::path ended = *folder / L"run-4242-1a2b-0";
  ASSERT_TRUE(::CreateDirectoryW(ended.c_str(), nullptr));
  {
    HANDLE file = ::CreateFileW((ended / TempFileName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(file, "2012-05-08", 10, &written, nullptr));
    ::CloseHandle(file);
  }
  ASSERT_TRUE(Exists(ended / TempFileName));

  const WorkFolder held(*folder, WorkFolder::Checks::Private);
  ASSERT_TRUE(held.Held());
  std::optional<RunFolder> live(std::in_place, held);
  ASSERT_TRUE(live->Held());
  AnswerFile liveFile(*live, TempFileName);
  ASSERT_TRUE(liveFile.Create());

  struct Answers : Downloader {
    int Download(const std::string&, DownloadTarget& file) override {
      static const char answer[] = "2012-05-08 12:12:25\r\n";
      return file.Create() && file.Write(answer, sizeof answer - 1) ? 0 : DownloadFileNotWritten;
    }
  } downloader;
  RecordingBoxes boxes;
  TMyThread(FetchCollaborators{downloader, boxes, *folder, "http://127.0.0.1/do.asp"}).Execute();
  EXPECT_EQ(boxes.shown, std::vector<ShownBox>{});
  EXPECT_FALSE(Exists(ended)) << "the ended run's folder went, with its file";
  EXPECT_EQ(FoldersIn(*folder), std::vector<std::string>{live->Name()}) << "the live run's folder stays";

  EXPECT_TRUE(liveFile.DeleteAndClose());
  live.reset();
  EXPECT_EQ(Tree(*folder), std::vector<std::string>{});
  StoreServerTime(NotFetchedTime);
}

// folder: each gets the time, neither sees a failure, each file is in a run
// folder of its own with the user's list alone, and nothing is left.
TEST_F(OwnTemporaryFolder, TwoRunsAtOnceEachGetTheTimeAndLeaveNothing) {
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder);
  std::vector<std::string> runFolders;
  std::vector<bool> answerInRunFolder;
  std::vector<std::vector<std::wstring>> othersInRunFolder;
  Meeting beforeCreate(2);
  Meeting whileWritten(2, [&] {
    runFolders = FoldersIn(*folder);
    for (const std::string& name : runFolders) {
      answerInRunFolder.push_back(Exists(*folder / name / TempFileName));
      othersInRunFolder.push_back(OthersInAccessList(*folder / name));
    }
  });
  struct Run {
    Run(Meeting& a, Meeting& b) : downloader("2012-05-08 12:12:25\r\n", a, b) {}
    MeetingDownloader downloader;
    RecordingBoxes boxes;
  };
  Run first(beforeCreate, whileWritten), second(beforeCreate, whileWritten);
  {
    std::vector<std::thread> workers;
    for (Run* r : {&first, &second}) {
      workers.emplace_back([&folder, r] {
        TMyThread(FetchCollaborators{r->downloader, r->boxes, *folder, "http://127.0.0.1/do.asp"}).Execute();
      });
    }
    for (std::thread& w : workers) w.join();
  }
  for (const Run* r : {&first, &second}) {
    EXPECT_TRUE(r->downloader.metBefore) << "both runs were inside their downloads together";
    EXPECT_TRUE(r->downloader.metWritten) << "both runs had written their answers, at once";
    EXPECT_EQ(r->boxes.shown, std::vector<ShownBox>{}) << "no failure shown, by either";
  }
  EXPECT_NE(ReadServerTime(), NotFetchedTime);
  EXPECT_EQ(runFolders.size(), 2u) << "a folder of each run's own: " << ::testing::PrintToString(runFolders);
  EXPECT_EQ(answerInRunFolder, (std::vector<bool>{true, true})) << "each answer file in its run's folder";
  EXPECT_EQ(othersInRunFolder, (std::vector<std::vector<std::wstring>>{{}, {}})) << "for the user alone";
  EXPECT_FALSE(Exists(*folder / TempFileName));
  EXPECT_EQ(Tree(*folder), std::vector<std::string>{}) << "each run removed its file and its folder";
}

// The prefix's own temporary folder, as Wine gives it, and TimeSync in it as
// it stands there (made by this program or an earlier one): the worker
// downloads the time from the real timesync-server into it and leaves no run
// folder behind. Run through with-server.sh.
TEST(PrivateFolderAsWineGivesIt, TheDownloadWorks) {
  const char* port = std::getenv("TIMESYNC_SERVER_PORT");
  if (!port) GTEST_FAIL() << "TIMESYNC_SERVER_PORT not set (run through with-server.sh)";
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder) << "refused; its list: " << ::testing::PrintToString(AccessList(fs::temp_directory_path() / "TimeSync"))
                      << ", the temporary folder's: " << ::testing::PrintToString(AccessList(fs::temp_directory_path()));
  const std::vector<std::string> before = Tree(*folder);
  StoreServerTime(NotFetchedTime);
  ServerNotice.clear();
  RecordingBoxes boxes;
  const std::unique_ptr<Downloader> downloader = MakeSystemDownloader();
  TMyThread(FetchCollaborators{*downloader, boxes, *folder, "http://127.0.0.1:" + std::string(port) + "/do.asp"})
      .Execute();
  EXPECT_EQ(boxes.shown, std::vector<ShownBox>{});
  const TDateTime stored = ReadServerTime();
  ASSERT_NE(stored, NotFetchedTime);
  // The server answers this machine's local time (--zone local).
  EXPECT_LT(std::abs(stored - CurrentLocalTime()) * 86400.0, 5.0);
  std::vector<std::string> after = Tree(*folder);
  after.erase(std::remove(after.begin(), after.end(), "temp.txt"), after.end());
  std::vector<std::string> expected = before;
  expected.erase(std::remove(expected.begin(), expected.end(), "temp.txt"), expected.end());
  EXPECT_EQ(after, expected) << "no run folder left";
  StoreServerTime(NotFetchedTime);
}

}  // namespace
