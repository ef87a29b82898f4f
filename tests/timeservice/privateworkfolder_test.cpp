// The program's own working folder (POSIX): where it is, made owner-only when
// missing, and refused whenever what stands at its name is not a folder of
// this user's that only this user can write. Nothing outside it is made.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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
