// The working folder as a directory descriptor; every name relative to it.
#include "timeservice/workfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

constexpr const char* PrivateFolderName = "timesync";

// An environment variable that names an absolute path; relative ones are
// ignored, as the XDG base directories say.
std::optional<std::filesystem::path> AbsoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> HomeFolder() {
  if (auto home = AbsoluteFromEnvironment("HOME")) return home;
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry && entry->pw_dir && entry->pw_dir[0] == '/') return std::filesystem::path(entry->pw_dir);
  return std::nullopt;
}

// The folder that holds ours, and whether it may be made when missing (the
// runtime folder is the session's, never ours to make).
struct PrivateFolderParent {
  std::filesystem::path path;
  bool makeIfMissing;
};

std::optional<PrivateFolderParent> ParentOfPrivateFolder() {
  if (auto runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR")) return PrivateFolderParent{*runtime, false};
  if (auto cache = AbsoluteFromEnvironment("XDG_CACHE_HOME")) return PrivateFolderParent{*cache, true};
  if (auto home = HomeFolder()) return PrivateFolderParent{*home / ".cache", true};
  return std::nullopt;
}

// Whether the folder open at `fd` is the user's own: a folder (not a link: it
// was opened with O_NOFOLLOW), owned by this user, and nobody else may write it.
bool IsOwnFolder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A run folder's name: the process's id, which no other running process has,
// and the steady clock with the attempt, which no earlier run in it had.
std::string RunFolderName(int attempt) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char name[64];
  std::snprintf(name, sizeof name, "run-%ld-%llx-%d", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(now), attempt);
  return name;
}

// Whether `name` in the folder at `folderFd` is still the entry `fd` was opened
// from (not a link, not another file put at the name since).
bool NameStandsFor(int folderFd, const char* name, int fd) {
  struct stat ours {}, named {};
  return ::fstat(fd, &ours) == 0 && ::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
}

}  // namespace

bool IsPrivateWorkFolder(const std::filesystem::path& folder) {
  const std::optional<PrivateFolderParent> parent = ParentOfPrivateFolder();
  return parent && !folder.empty() && folder == parent->path / PrivateFolderName;
}

std::optional<std::filesystem::path> PrivateWorkFolder() {
  const std::optional<PrivateFolderParent> parent = ParentOfPrivateFolder();
  if (!parent) return std::nullopt;
  // The parent is the user's own setting and may be a link (a cache folder
  // kept on another disk); our folder inside it may not.
  if (parent->makeIfMissing && ::mkdir(parent->path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const int parentFd = ::open(parent->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return std::nullopt;
  bool own = false;
  if (::mkdirat(parentFd, PrivateFolderName, 0700) == 0 || errno == EEXIST) {
    // Whatever stands at the name now is looked at through one descriptor,
    // never through a link (ELOOP) and never as anything but a folder.
    const int fd = ::openat(parentFd, PrivateFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      own = IsOwnFolder(fd);
      ::close(fd);
    }
  }
  ::close(parentFd);
  if (!own) return std::nullopt;
  return parent->path / PrivateFolderName;
}

WorkFolder::WorkFolder(const std::filesystem::path& folder, Checks checks) {
  if (folder.empty()) return;
  // O_NOFOLLOW: a folder that is itself a link fails with ELOOP.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The private folder was checked by name before; what is held now may be
  // another folder put at the name since, so the checks are made again on it.
  if (checks == Checks::Private && !IsOwnFolder(fd)) {
    ::close(fd);
    return;
  }
  handle_ = fd;
}

WorkFolder::~WorkFolder() {
  if (handle_ >= 0) ::close(Fd(handle_));
}

bool WorkFolder::Held() const { return handle_ >= 0; }

void WorkFolder::RemoveStale(const char* name) const {
  if (handle_ < 0) return;
  struct stat st {};
  if (::fstatat(Fd(handle_), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) return;  // not ours, not even an empty one
  // unlinkat removes the entry itself, whatever it is or points at, and
  // refuses a folder that may have been put there since the look.
  ::unlinkat(Fd(handle_), name, 0);
}

void WorkFolder::RemoveEndedRuns() const {
  if (handle_ < 0) return;
  const int folderFd = Fd(handle_);
  // The names are read first, through a descriptor of the listing's own (the
  // held one keeps its offset), and a bounded number of them at one sweep.
  constexpr std::size_t MostAtOnce = 1000;
  std::vector<std::string> names;
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  if (!listing) {
    ::close(listFd);
    return;
  }
  while (names.size() < MostAtOnce) {
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    if (std::strncmp(entry->d_name, "run-", 4) == 0) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);

  for (const std::string& name : names) {
    // Never through a link, and only a folder of this user's.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A live run holds the lock on its folder; the kernel lets it go when
    // that run's process ends, however it ends.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Only the answer file, by its name inside the folder held; then the
    // folder, only while the name still stands for it, and only when empty.
    ::unlinkat(fd, "temp.txt", 0);
    if (NameStandsFor(folderFd, name.c_str(), fd)) ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
    ::close(fd);
  }
}

RunFolder::RunFolder(const WorkFolder& parent) {
  if (!parent.Held()) return;
  const int parentFd = Fd(parent.handle_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = RunFolderName(attempt);
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return;
    }
    // The folder made a moment ago, opened without following a link, and held
    // only when it is what we made: ours, and nobody else's to open or write.
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // swept as an ended run's before it was locked
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      if (NameStandsFor(parentFd, name.c_str(), fd)) ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
      ::close(fd);
      return;
    }
    // Locked for the folder's whole life, so that no sweep takes it for an
    // ended run's. Between the making and the lock a sweep may have taken it
    // all the same (empty and unlocked); then the name no longer stands for
    // it, and another is made.
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (NameStandsFor(parentFd, name.c_str(), fd)) ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
      ::close(fd);
      return;
    }
    if (!NameStandsFor(parentFd, name.c_str(), fd)) {
      ::close(fd);
      continue;
    }
    handle_ = fd;
    parent_ = parent.handle_;
    name_ = name;
    return;
  }
}

RunFolder::~RunFolder() {
  if (handle_ < 0) return;
  // rmdir removes only an empty folder, and the name only while it still
  // stands for the folder held.
  if (NameStandsFor(Fd(parent_), name_.c_str(), Fd(handle_))) ::unlinkat(Fd(parent_), name_.c_str(), AT_REMOVEDIR);
}

AnswerFile::AnswerFile(const WorkFolder& folder, const char* name) : folder_(folder.handle_), name_(name) {}

AnswerFile::~AnswerFile() {
  if (handle_ >= 0) ::close(Fd(handle_));
}

bool AnswerFile::Create() {
  if (folder_ < 0 || handle_ >= 0) return false;
  handle_ = ::openat(Fd(folder_), name_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
  return handle_ >= 0;
}

bool AnswerFile::Write(const char* data, std::size_t size) {
  if (handle_ < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(Fd(handle_), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
    written_ += n;
  }
  return true;
}

bool AnswerFile::Created() const { return handle_ >= 0; }

std::string AnswerFile::ReadBack() const {
  if (handle_ < 0) throw std::runtime_error("the answer file is not open");
  // Only this process can have written it (mode 0644, our own descriptor);
  // what is read is bounded by what was written all the same.
  std::string bytes(static_cast<std::size_t>(written_), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // preadv, not pread: the compiler cannot see the string's size, so pread
    // would be the unchecked call that the packages' hardening check refuses;
    // the one iovec here is bounded by the string itself.
    iovec piece{bytes.data() + done, bytes.size() - done};
    const ssize_t n = ::preadv(Fd(handle_), &piece, 1, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("the answer file cannot be read");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

bool AnswerFile::DeleteAndClose() {
  if (handle_ < 0) return false;
  // POSIX deletes by name only. The name is removed when it still stands for
  // our file. Between the look and the unlink, someone who can write the folder
  // could put a file of their own at the name; the unlink then removes that
  // entry from this folder, nothing else: it never follows a link, never
  // leaves the held folder, and in a sticky folder removes no one else's file.
  if (NameStandsFor(Fd(folder_), name_.c_str(), Fd(handle_))) ::unlinkat(Fd(folder_), name_.c_str(), 0);
  const bool closed = ::close(Fd(handle_)) == 0;
  handle_ = -1;
  return closed;
}
