// The working folder held open as a handle, and the answer file made in it.
//
// The folder may be one that other users can write (Downloads, a public
// folder). Every name is therefore looked up relative to the held folder and
// never through a link, and the answer file is created, written, read back and
// deleted through the one handle it was created with: nothing looks its name
// up a second time. One file per platform: workfolder_posix.cpp and
// workfolder_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "timeservice/downloader.h"

class WorkFolder {
 public:
  // What the held folder must be beyond a folder that is not a link.
  enum class Checks {
    Any,      // any folder, one that others can write included
    Private,  // the program's private folder: PrivateWorkFolder()'s checks,
              // made again on the held handle (whatever now stands at the name)
  };

  // Holds the folder. It is refused (Held() is false) when it is missing, not a
  // folder, or itself a link (Windows: a symbolic link, a junction or another
  // name-surrogate reparse point), and when no folder is named (an empty path
  // is never taken for the current folder). With Checks::Private it is refused
  // as well when the folder held is not the user's own: another user's, or
  // (POSIX) writable by group or others, (Windows) any reparse point, or an
  // access list that lets anyone but the user, SYSTEM and Administrators
  // write, delete, or change its access or owner.
  explicit WorkFolder(const std::filesystem::path& folder, Checks checks = Checks::Any);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  bool Held() const;

  // Removes whatever stands at `name` in the folder unless it is a folder: a
  // file, or a link itself (never what it points at). Failures are silent.
  void RemoveStale(const char* name) const;

  // Removes the run folders (`run-*`) that runs which have ended left in the
  // folder, with the answer file (temp.txt) in each, and nothing else: never a
  // live run's folder (each holds a lock on its own, POSIX: flock; Windows: a
  // handle that shares no deletion), never a link or what it points at, never
  // a folder with anything more in it. Failures are silent.
  void RemoveEndedRuns() const;

 protected:
  WorkFolder() = default;  // not held

 private:
  friend class AnswerFile;
  friend class RunFolder;
  std::intptr_t handle_ = -1;  // a descriptor or a HANDLE; -1 when not held
};

// A folder of one run's own, made inside a held folder under a name that no
// other run (of this or another process) holds, for this user alone (POSIX:
// mode 0700; Windows: an access list of the user's alone, not inherited), and
// held like a WorkFolder, and locked for its whole life (the lock goes with
// the process, however it ends). At the end of this object it is removed when
// it is empty, and left as it is otherwise; nothing in it is removed on its
// behalf. One left by a run that ended goes at a later RemoveEndedRuns().
// Not held when the parent is not, or no folder could be made. The parent
// must outlive it.
class RunFolder : public WorkFolder {
 public:
  explicit RunFolder(const WorkFolder& parent);
  ~RunFolder();
  // The name it was made at in the parent; empty when not held.
  const std::string& Name() const { return name_; }

 private:
  std::intptr_t parent_ = -1;
  std::string name_;
};

// The program's own working folder, made (owner only) if it is missing:
//   POSIX    $XDG_RUNTIME_DIR/timesync; without that variable timesync in
//            $XDG_CACHE_HOME, else in ~/.cache (either made if missing)
//   Windows  TimeSync in the user's temporary folder (GetTempPath2W where the
//            system has it, else GetTempPathW)
// Nothing when it cannot be made or what stands there is refused: not a folder,
// a link or a reparse point, not the user's own (POSIX: owned by another uid,
// or writable by group or others; Windows: owned by another, or an access list
// that lets others write it, as WorkFolder's Checks::Private says). Windows
// makes it with an access list of the user's alone. There is no other folder
// to fall back on. Each run of the worker works in a RunFolder inside it, so
// that two instances of the program never share a file.
std::optional<std::filesystem::path> PrivateWorkFolder();

// Whether `folder` names the place PrivateWorkFolder() gives (looked at as a
// name only: nothing is made, opened or checked).
bool IsPrivateWorkFolder(const std::filesystem::path& folder);

// The file a download writes into, at `name` in a held folder. Created only on
// Create(), then kept open until DeleteAndClose() or the end of this object,
// which closes it and leaves it where it is.
class AnswerFile : public DownloadTarget {
 public:
  AnswerFile(const WorkFolder& folder, const char* name);
  ~AnswerFile() override;
  AnswerFile(const AnswerFile&) = delete;
  AnswerFile& operator=(const AnswerFile&) = delete;

  // Exclusively: whatever already stands at the name (a file, a folder, a
  // link, dangling or not) makes this fail. On Windows it is shared for
  // reading only, so that nobody renames, replaces or deletes it while held.
  bool Create() override;
  bool Write(const char* data, std::size_t size) override;

  bool Created() const;
  // The bytes written, read back through the handle. Throws
  // std::runtime_error when they cannot be read.
  std::string ReadBack() const;
  // Deletes the file through its handle (POSIX: only while the name still
  // stands for it) and closes it. False when closing failed.
  bool DeleteAndClose();

 private:
  std::intptr_t folder_;
  std::string name_;
  std::intptr_t handle_ = -1;
  std::int64_t written_ = 0;
};
