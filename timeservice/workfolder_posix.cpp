// The working folder as a directory descriptor; every name relative to it.
#include "timeservice/workfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

WorkFolder::WorkFolder(const std::filesystem::path& folder) {
  // O_NOFOLLOW: a folder that is itself a link fails with ELOOP.
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  handle_ = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
  struct stat ours {}, named {};
  if (::fstat(Fd(handle_), &ours) == 0 && ::fstatat(Fd(folder_), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
    ::unlinkat(Fd(folder_), name_.c_str(), 0);
  }
  const bool closed = ::close(Fd(handle_)) == 0;
  handle_ = -1;
  return closed;
}
