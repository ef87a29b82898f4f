// The program's own working folder (POSIX): where it is, made owner-only when
// missing, and refused whenever what stands at its name is not a folder of
// this user's that only this user can write. Nothing outside it is made. The
// worker checks it again on the descriptor it holds, and works in a folder of
// each run's own inside it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock/clockstate.h"
#include "tests/support/boxes.h"
#include "tests/support/foldertree.h"
#include "tests/support/meeting.h"
#include "timeservice/mythread.h"
#include "timeservice/workfolder.h"

namespace fs = std::filesystem;

namespace {

// The variables the folder is chosen by, restored after each test.
class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    for (const char* name : Names) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~ScopedEnvironment() {
    for (std::size_t i = 0; i < std::size(Names); ++i) Set(Names[i], saved_[i]);
  }
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* Names[] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

struct stat Lstat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PrivateWorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("timesync-private-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    savedMask_ = ::umask(022);
    // What the worker leaves of the answer it read last, from other tests.
    StoreServerTime(NotFetchedTime);
    ServerOffset = 0;
    ServerNotice.clear();
  }
  void TearDown() override {
    ::umask(savedMask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  mode_t savedMask_ = 0;
  ScopedEnvironment environment_;
};

fs::path MakeFolder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST_F(PrivateWorkFolderTest, IsMadeOwnerOnlyOrRefused) {
  const fs::path run = root_ / "run";
  const fs::path elsewhere = root_ / "elsewhere";
  const auto own = [](const fs::path& p) { MakeFolder(p, 0700); };
  struct Case {
    const char* name;
    std::optional<std::string> runtime, cache, home;  // relative to root_, or as given when absolute
    std::function<void()> plant;
    std::optional<fs::path> expected;  // nullopt: refused
  } cases[] = {
      {"the runtime folder: ours is made", "run", "cache", "home", [&] { own(run); }, run / "timesync"},
      {"the runtime folder: ours is kept", "run", std::nullopt, "home",
       [&] {
         MakeFolder(run / "timesync", 0700);
         std::ofstream(run / "timesync" / "kept.txt") << "kept";
       },
       run / "timesync"},
      {"no runtime folder: the cache folder, made", std::nullopt, "cache", "home", [] {},
       root_ / "cache" / "timesync"},
      {"a relative runtime folder is ignored", "/relative", "cache", "home", [] {}, root_ / "cache" / "timesync"},
      {"neither: the home's .cache, made", std::nullopt, std::nullopt, "home", [&] { own(root_ / "home"); },
       root_ / "home" / ".cache" / "timesync"},
      {"a runtime folder that is missing is not made", "run", "cache", "home", [] {}, std::nullopt},
      {"a link to a folder of ours", "run", "cache", "home",
       [&] {
         own(run);
         own(elsewhere);
         fs::create_directory_symlink(elsewhere, run / "timesync");
       },
       std::nullopt},
      {"a dangling link", "run", "cache", "home",
       [&] {
         own(run);
         fs::create_directory_symlink(elsewhere / "missing", run / "timesync");
       },
       std::nullopt},
      {"a file", "run", "cache", "home",
       [&] {
         own(run);
         std::ofstream(run / "timesync") << "a file";
       },
       std::nullopt},
      {"another user's folder", "run", "cache", "home",
       [&] {
         own(run);
         MakeFolder(run / "timesync", 0700);
         const passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(::chown((run / "timesync").c_str(), nobody->pw_uid, nobody->pw_gid), 0)
             << "this case gives the folder to nobody: it needs root";
       },
       std::nullopt},
      {"group-writable", "run", "cache", "home", [&] {
         own(run);
         MakeFolder(run / "timesync", 0770);
       },
       std::nullopt},
      {"world-writable", "run", "cache", "home", [&] {
         own(run);
         MakeFolder(run / "timesync", 0707);
       },
       std::nullopt},
      {"world-writable and sticky", "run", "cache", "home", [&] {
         own(run);
         MakeFolder(run / "timesync", 01777);
       },
       std::nullopt},
  };
  const auto under = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    if ((*v)[0] == '/') return v->substr(1);  // "/relative": given as a relative path
    return (root_ / *v).string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    MakeFolder(root_, 0700);
    ScopedEnvironment::Set("XDG_RUNTIME_DIR", under(c.runtime));
    ScopedEnvironment::Set("XDG_CACHE_HOME", under(c.cache));
    ScopedEnvironment::Set("HOME", under(c.home));
    c.plant();
    if (HasFatalFailure()) return;
    const bool wasLink = fs::is_symlink(run / "timesync");

    const std::optional<fs::path> folder = PrivateWorkFolder();

    EXPECT_EQ(folder, c.expected);
    if (folder) {
      const struct stat st = Lstat(*folder);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u) << "owner only";
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_TRUE(WorkFolder(*folder).Held()) << "the worker can hold it";
      if (fs::exists(*folder / "kept.txt")) {
        EXPECT_EQ(ReadFile(*folder / "kept.txt"), "kept");
      }
    }
    EXPECT_FALSE(fs::exists(elsewhere / "timesync")) << "nothing made through a link";
    EXPECT_FALSE(fs::exists(elsewhere / "missing")) << "nothing made at a link's target";
    if (wasLink) {
      EXPECT_TRUE(fs::is_symlink(run / "timesync")) << "the link is left as it was";
    }
    if (c.runtime && c.runtime->front() != '/') {
      EXPECT_FALSE(fs::exists(root_ / "cache")) << "with a runtime folder, no cache folder is made";
    }
  }
}

// A worker handed no folder holds none: an empty path never stands for the
// folder the program was started in.
TEST_F(PrivateWorkFolderTest, NoFolderIsNeverTheCurrentOne) {
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  std::ofstream(root_ / "temp.txt") << "the user's";
  {
    const WorkFolder folder{fs::path()};
    EXPECT_FALSE(folder.Held());
    folder.RemoveStale("temp.txt");
  }
  fs::current_path(saved);
  EXPECT_EQ(ReadFile(root_ / "temp.txt"), "the user's");
}

}  // namespace

// ---------------------------------------------------------------------------
// The private folder as the worker holds it: checked again on the descriptor
// it is used through, and a folder of each run's own inside it.

constexpr const char* DownloadWarning = "获取服务器时间失败，请检查网络是否正常。";

// Two instances of the program start together and download at the same time
// into the one private folder: each gets the time, neither sees a failure,
// each answer file is in a folder of its run's own, and nothing is left.
TEST_F(PrivateWorkFolderTest, TwoRunsAtOnceEachGetTheTimeAndLeaveNothing) {
  const fs::path run = MakeFolder(root_ / "run", 0700);
  ScopedEnvironment::Set("XDG_RUNTIME_DIR", run.string());
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder);
  // An answer file an older run left at the folder's top goes as before.
  std::ofstream(*folder / "temp.txt") << "1999-09-09 09:09:09\r\n";

  std::vector<std::string> whileBothWritten;
  std::vector<mode_t> runFolderModes;
  Meeting beforeCreate(2);
  Meeting whileWritten(2, [&] {
    whileBothWritten = Tree(*folder);
    for (const auto& entry : fs::directory_iterator(*folder)) {
      if (entry.is_directory()) runFolderModes.push_back(Lstat(entry.path()).st_mode & 07777);
    }
  });
  struct Run {
    explicit Run(Meeting& a, Meeting& b) : downloader("2012-05-08 12:12:25\r\n", a, b) {}
    MeetingDownloader downloader;
    RecordingBoxes boxes;
  };
  Run first(beforeCreate, whileWritten), second(beforeCreate, whileWritten);
  StoreServerTime(NotFetchedTime);
  {
    std::vector<std::jthread> workers;
    for (Run* r : {&first, &second}) {
      workers.emplace_back([&folder, r] {
        TMyThread(FetchCollaborators{r->downloader, r->boxes, *folder, "http://127.0.0.1/do.asp"}).Execute();
      });
    }
  }

  for (const Run* r : {&first, &second}) {
    EXPECT_TRUE(r->downloader.metBefore) << "both runs were inside their downloads together";
    EXPECT_TRUE(r->downloader.metWritten) << "both runs had written their answers, at once";
    EXPECT_EQ(r->boxes.shown, std::vector<ShownBox>{}) << "no failure shown, by either";
  }
  EXPECT_NE(ReadServerTime(), NotFetchedTime);
  ASSERT_EQ(whileBothWritten.size(), 4u) << ::testing::PrintToString(whileBothWritten);
  EXPECT_NE(whileBothWritten[0], whileBothWritten[2]) << "a folder of each run's own";
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(whileBothWritten[i].back(), '/');
    EXPECT_EQ(whileBothWritten[i + 1], whileBothWritten[i] + "temp.txt");
  }
  EXPECT_EQ(runFolderModes, (std::vector<mode_t>{0700, 0700})) << "each run's folder is its owner's alone";
  EXPECT_EQ(Tree(*folder), std::vector<std::string>{}) << "each run removed its file and its folder";
  StoreServerTime(NotFetchedTime);
}

// The run's folder goes whatever became of the download; a file left in it
// would keep it.
TEST_F(PrivateWorkFolderTest, ARunLeavesNothingBehindWhenItsDownloadFails) {
  const fs::path run = MakeFolder(root_ / "run", 0700);
  ScopedEnvironment::Set("XDG_RUNTIME_DIR", run.string());
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder);
  struct PartlyWrites : Downloader {
    int Download(const std::string&, DownloadTarget& file) override {
      return file.Create() && file.Write("2012-05", 7) ? 7 : DownloadFileNotWritten;
    }
  } downloader;
  RecordingBoxes boxes;
  TMyThread(FetchCollaborators{downloader, boxes, *folder, "http://127.0.0.1/do.asp"}).Execute();
  EXPECT_EQ(boxes.shown, (std::vector<ShownBox>{{DownloadWarning, "提示", 0x30}}));
  EXPECT_EQ(Tree(*folder), std::vector<std::string>{});
}

// Between PrivateWorkFolder()'s check and the worker's open, the folder at the
// name is changed or replaced: the folder the worker would hold is checked
// again, and refused; nothing is downloaded, made or removed in it.
TEST_F(PrivateWorkFolderTest, AFolderChangedAfterItsCheckIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& root)> change;
    bool held;
  } cases[] = {
      {"left as it was", [](const fs::path&, const fs::path&) {}, true},
      {"made group-writable", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chmod(f.c_str(), 0770), 0); },
       false},
      {"made writable by others", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chmod(f.c_str(), 0703), 0); },
       false},
      {"given to another user",
       [](const fs::path& f, const fs::path&) {
         const passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(::chown(f.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << "this case needs root";
       },
       false},
      {"replaced by a link to a folder of ours",
       [](const fs::path& f, const fs::path& root) {
         MakeFolder(root / "elsewhere", 0700);
         fs::rename(f, root / "moved");
         fs::create_directory_symlink(root / "elsewhere", f);
       },
       false},
      {"replaced by another user's folder",
       [](const fs::path& f, const fs::path& root) {
         const passwd* nobody = ::getpwnam("nobody");
         ASSERT_NE(nobody, nullptr);
         MakeFolder(root / "theirs", 0700);
         ASSERT_EQ(::chown((root / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0) << "this case needs root";
         fs::rename(f, root / "moved");
         fs::rename(root / "theirs", f);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    MakeFolder(root_, 0700);
    const fs::path run = MakeFolder(root_ / "run", 0700);
    ScopedEnvironment::Set("XDG_RUNTIME_DIR", run.string());
    const std::optional<fs::path> folder = PrivateWorkFolder();
    ASSERT_TRUE(folder);
    c.change(*folder, root_);
    if (HasFatalFailure()) return;

    EXPECT_EQ(WorkFolder(*folder, WorkFolder::Checks::Private).Held(), c.held);
    EXPECT_TRUE(WorkFolder(*folder).Held() || fs::is_symlink(*folder)) << "any folder but a link, as ever";

    struct Counting : Downloader {
      int Download(const std::string&, DownloadTarget& file) override {
        ++calls;
        return file.Create() && file.Write("2012-05-08 12:12:25\r\n", 21) ? 0 : DownloadFileNotWritten;
      }
      int calls = 0;
    } downloader;
    RecordingBoxes boxes;
    StoreServerTime(NotFetchedTime);
    TMyThread(FetchCollaborators{downloader, boxes, *folder, "http://127.0.0.1/do.asp"}).Execute();
    if (c.held) {
      EXPECT_EQ(downloader.calls, 1);
      EXPECT_EQ(boxes.shown, std::vector<ShownBox>{});
      EXPECT_NE(ReadServerTime(), NotFetchedTime);
    } else {
      EXPECT_EQ(downloader.calls, 0) << "nothing is downloaded into a folder that is not the user's own";
      EXPECT_EQ(boxes.shown, (std::vector<ShownBox>{{DownloadWarning, "提示", 0x30}}));
      EXPECT_EQ(ReadServerTime(), NotFetchedTime);
    }
    EXPECT_EQ(Tree(*folder), std::vector<std::string>{}) << "nothing made or left in it";
    StoreServerTime(NotFetchedTime);
  }
}

// A run's folder: made for its owner alone under a name of its own, held by
// descriptor, removed at its end when empty and only then.
TEST_F(PrivateWorkFolderTest, RunFoldersAreTheirOwnersAloneAndGoWhenEmpty) {
  const fs::path parent = MakeFolder(root_ / "parent", 0755);
  const mode_t savedMask = ::umask(0);  // no mask to hide a mode made too open
  {
    const WorkFolder held(parent);
    ASSERT_TRUE(held.Held());
    std::optional<RunFolder> kept;
    {
      const RunFolder a(held);
      kept.emplace(held);
      ASSERT_TRUE(a.Held());
      ASSERT_TRUE(kept->Held());
      EXPECT_NE(a.Name(), kept->Name());
      for (const RunFolder* r : {&a, static_cast<const RunFolder*>(&*kept)}) {
        const struct stat st = Lstat(parent / r->Name());
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
      }
      AnswerFile file(a, "temp.txt");
      ASSERT_TRUE(file.Create());
      EXPECT_TRUE(fs::exists(parent / a.Name() / "temp.txt")) << "made in the run's folder";
      EXPECT_TRUE(file.DeleteAndClose());
      std::ofstream(parent / kept->Name() / "keep.txt") << "kept";
    }
    EXPECT_EQ(Tree(parent), (std::vector<std::string>{kept->Name() + "/", kept->Name() + "/keep.txt"}))
        << "the empty one went; the one with a file is left";
    const std::string name = kept->Name();
    kept.reset();
    EXPECT_EQ(ReadFile(parent / name / "keep.txt"), "kept") << "nothing in it is removed";

    const WorkFolder none{fs::path()};
    const RunFolder orphan(none);
    EXPECT_FALSE(orphan.Held());
    EXPECT_EQ(orphan.Name(), "");
  }
  ::umask(savedMask);
}

// A run that ended without its cleanup (the program quit while a notice was
// up, or was killed mid-download) left its folder and answer file: the next
// run's first step removes them. A live run's folder stays, and a `run-*`
// that is a link is not followed.
TEST_F(PrivateWorkFolderTest, EndedRunsFoldersGoAtTheNextRunAndLiveOnesStay) {
  const fs::path runtime = MakeFolder(root_ / "run", 0700);
  ScopedEnvironment::Set("XDG_RUNTIME_DIR", runtime.string());
  const std::optional<fs::path> folder = PrivateWorkFolder();
  ASSERT_TRUE(folder);
  const WorkFolder held(*folder, WorkFolder::Checks::Private);
  ASSERT_TRUE(held.Held());

  // A process that made its run folder and answer file, then ended at once.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const RunFolder run(held);
    AnswerFile file(run, "temp.txt");
    const bool made = run.Held() && file.Create() && file.Write("2012-05-08", 10);
    const std::string name = made ? run.Name() : std::string();
    (void)!::write(pipeFds[1], name.data(), name.size());
    ::_exit(made ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string ended;
  char buffer[128];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) ended.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(ended.rfind("run-", 0), 0u) << ended;
  ASSERT_TRUE(fs::exists(*folder / ended / "temp.txt")) << "left by the run that ended";

  // A live run's folder, with its answer file, and one with a file of another name.
  std::optional<RunFolder> live(std::in_place, held);
  ASSERT_TRUE(live->Held());
  AnswerFile liveFile(*live, "temp.txt");
  ASSERT_TRUE(liveFile.Create());
  const fs::path other = MakeFolder(*folder / "run-other", 0700);
  std::ofstream(other / "keep.txt") << "kept";
  // A link at a run folder's name, to a folder with an answer file elsewhere.
  const fs::path outside = MakeFolder(root_ / "outside", 0700);
  std::ofstream(outside / "temp.txt") << "outside";
  fs::create_directory_symlink(outside, *folder / "run-x");

  held.RemoveEndedRuns();
  EXPECT_FALSE(fs::exists(*folder / ended)) << "the ended run's folder went, with its file";
  EXPECT_TRUE(fs::exists(*folder / live->Name() / "temp.txt")) << "a live run's folder stays as it is";
  EXPECT_EQ(ReadFile(other / "keep.txt"), "kept") << "a folder with anything else in it stays";
  EXPECT_TRUE(fs::is_symlink(*folder / "run-x"));
  EXPECT_EQ(ReadFile(outside / "temp.txt"), "outside") << "a link is never followed";

  // The worker sweeps at its first step: a run after these leaves the live
  // run's folder and removes its own.
  struct Answers : Downloader {
    int Download(const std::string&, DownloadTarget& file) override {
      static const char answer[] = "2012-05-08 12:12:25\r\n";
      return file.Create() && file.Write(answer, sizeof answer - 1) ? 0 : DownloadFileNotWritten;
    }
  } downloader;
  const std::string liveName = live->Name();
  EXPECT_TRUE(liveFile.DeleteAndClose());
  {
    // The live run ends without cleanup of its file: its lock still goes.
    AnswerFile leftBehind(*live, "temp.txt");
    ASSERT_TRUE(leftBehind.Create());
  }
  live.reset();
  ASSERT_TRUE(fs::exists(*folder / liveName / "temp.txt"));
  RecordingBoxes boxes;
  TMyThread(FetchCollaborators{downloader, boxes, *folder, "http://127.0.0.1/do.asp"}).Execute();
  EXPECT_EQ(boxes.shown, std::vector<ShownBox>{});
  EXPECT_TRUE(fs::is_symlink(*folder / "run-x"));
  EXPECT_EQ(ReadFile(outside / "temp.txt"), "outside");
  fs::remove(*folder / "run-x");  // the link itself: the listing below would follow it
  EXPECT_EQ(Tree(*folder), (std::vector<std::string>{"run-other/", "run-other/keep.txt"}))
      << "the ended runs' folders went at the run's first step";
  StoreServerTime(NotFetchedTime);
}
