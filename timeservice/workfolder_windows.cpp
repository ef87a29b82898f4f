// The working folder as a directory handle; every name is opened relative to it
// with NtCreateFile (OBJECT_ATTRIBUTES.RootDirectory), which the Win32 file
// functions do not offer, and never through a reparse point.
#include "timeservice/workfolder.h"

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <vector>

#include "timeservice/workfolder_windows.h"

namespace {

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t Native(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
constexpr std::intptr_t NotHeld = -1;  // INVALID_HANDLE_VALUE

using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);

// ntdll is in every process before its first line runs, from System32.
NtCreateFileFunction NtCreateFileEntry() {
  static const NtCreateFileFunction entry = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtCreateFileFunction>(
                       reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "NtCreateFile")))
                 : nullptr;
  }();
  return entry;
}

// Opens `name` inside `folder`, never following a reparse point at the name.
// What it makes gets `security` (nullptr: what the folder passes on); the
// system's answer is left in `result` when asked for.
HANDLE OpenRelative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, PSECURITY_DESCRIPTOR security = nullptr, NTSTATUS* result = nullptr) {
  const NtCreateFileFunction create = NtCreateFileEntry();
  if (!create || name.empty() || name.size() > 256) return INVALID_HANDLE_VALUE;
  UNICODE_STRING objectName;
  objectName.Buffer = const_cast<PWSTR>(name.c_str());
  objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, folder, security);
  IO_STATUS_BLOCK status{};
  HANDLE file = INVALID_HANDLE_VALUE;
  const NTSTATUS answer = create(&file, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 share, disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                                 nullptr, 0);
  if (result) *result = answer;
  return answer >= 0 && file ? file : INVALID_HANDLE_VALUE;
}

// A symbolic link, a junction (mount point) or another reparse point that
// stands for a name elsewhere, or one whose kind is not told (Wine reports a
// host link so). Other reparse points (cloud placeholders, deduplicated files)
// only change how the content is stored.
bool IsLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparseTag == 0 || IsReparseTagNameSurrogate(reparseTag));
}
bool IsLink(const FILE_ATTRIBUTE_TAG_INFO& info) { return IsLink(info.FileAttributes, info.ReparseTag); }

// The folder's own directory entry, looked up by name, says it is a link. A
// handle opened without following the link says so as well; this look is for
// systems that follow it all the same (Wine, with a host link).
bool NamedAsLink(const std::filesystem::path& folder) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = ::GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.resize(length + 1);
    length = ::GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) return false;
  full.resize(length);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW(full.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return false;  // a drive's root has no entry
  ::FindClose(find);
  return IsLink(entry.dwFileAttributes, entry.dwReserved0);
}

std::wstring FinalPath(HANDLE handle) {
  std::wstring path(512, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

// Whether the file opened at `name` is that entry of the folder itself. A
// file system that follows a link although told not to (Wine follows a host
// link) gives a handle to what the link points at, somewhere else.
bool IsEntryOf(HANDLE folder, HANDLE file, const std::wstring& name) {
  const std::wstring folderPath = FinalPath(folder);
  const std::wstring filePath = FinalPath(file);
  if (folderPath.empty() || filePath.empty()) return false;
  const std::wstring expected = folderPath + (folderPath.back() == L'\\' ? L"" : L"\\") + name;
  return ::CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), filePath.c_str(),
                                static_cast<int>(filePath.size()), TRUE) == CSTR_EQUAL;
}

bool Attributes(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
  return ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) != 0;
}

// Marks the file deleted through its handle: with POSIX semantics the name goes
// at once even while others still hold the file open for reading; without
// them (older Windows, other file systems) when the last handle closes.
bool DeleteThrough(HANDLE handle) {
  // FileDispositionInfoEx (Windows 10 1607 on), spelled out here: the
  // headers declare it only for builds that require that version.
  constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  struct {
    DWORD Flags;
  } ex{0x1 | 0x2};  // FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
  if (::SetFileInformationByHandle(handle, DispositionInfoEx, &ex, sizeof ex)) return true;
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain) != 0;
}

std::wstring WideName(const char* name) {
  // The names used here are ASCII.
  std::wstring wide;
  for (const char* p = name; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
  return wide;
}

// The user's temporary folder, with its closing backslash: GetTempPath2W
// (Windows 11, and 10 from its 2022 updates; for a process of SYSTEM a folder
// of SYSTEM's own) where kernel32 has it, else GetTempPathW.
std::wstring UserTemporaryFolder() {
  using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  GetTempPathFunction getTempPath = &::GetTempPathW;
  if (HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll")) {
    if (const auto second = reinterpret_cast<GetTempPathFunction>(
            reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "GetTempPath2W")))) {
      getTempPath = second;
    }
  }
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD length = getTempPath(static_cast<DWORD>(folder.size()), folder.data());
  if (length == 0 || length >= folder.size()) return {};
  folder.resize(length);
  return folder;
}

struct FreeLocal {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The token's user: the SID in a TOKEN_USER, or nothing.
std::unique_ptr<BYTE[]> ThisUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(size ? new BYTE[size] : nullptr);
  if (!buffer || !::GetTokenInformation(token, TokenUser, buffer.get(), size, &size) ||
      !::IsValidSid(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid)) {
    buffer.reset();
  }
  ::CloseHandle(token);
  return buffer;
}
PSID SidOf(const std::unique_ptr<BYTE[]>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.get())->User.Sid; }

// What lets a holder change a folder's content, remove it, or take it over.
constexpr ACCESS_MASK WriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                    FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                    GENERIC_ALL;

// The access list of the folder open at `object` (with READ_CONTROL), put to
// AccessListLetsOthersWrite; one that cannot be read lets others in.
bool LetsOthersWrite(HANDLE object) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &rawDescriptor) != ERROR_SUCCESS) {
    return true;
  }
  const std::unique_ptr<void, FreeLocal> descriptor(rawDescriptor);
  const std::unique_ptr<BYTE[]> user = ThisUser();
  return !user || AccessListLetsOthersWrite(dacl, SidOf(user));
}

// A security descriptor that lets the user alone in, passed on to everything
// made inside, and nothing inherited from the folder above. Its owner is the
// process's default one.
class UserOnlySecurity {
 public:
  UserOnlySecurity() {
    user_ = ThisUser();
    if (!user_) return;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(SidOf(user_));
    acl_.reset(new BYTE[aclSize]);
    PACL acl = reinterpret_cast<PACL>(acl_.get());
    valid_ = ::InitializeAcl(acl, aclSize, ACL_REVISION) &&
             ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                     SidOf(user_)) &&
             ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
             ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  UserOnlySecurity(const UserOnlySecurity&) = delete;
  UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
  // Nothing when it could not be made.
  PSECURITY_DESCRIPTOR Descriptor() { return valid_ ? &descriptor_ : nullptr; }

 private:
  std::unique_ptr<BYTE[]> user_;
  std::unique_ptr<BYTE[]> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  bool valid_ = false;
};

// The SIDs this process's own new objects are owned by: the token's user, and
// its default owner (for an administrator's elevated process the
// Administrators group, which then owns what it makes).
bool IsOwnedByThisUser(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &rawDescriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, FreeLocal> descriptor(rawDescriptor);
  if (!owner || !::IsValidSid(owner)) return false;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0) continue;
    const std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!::GetTokenInformation(token, kind, buffer.get(), size, &size)) continue;
    // TOKEN_USER begins with its SID_AND_ATTRIBUTES, TOKEN_OWNER with its SID.
    const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(buffer.get())->Owner;
    if (sid && ::IsValidSid(sid) && ::EqualSid(sid, owner)) own = true;
  }
  ::CloseHandle(token);
  return own;
}

// Whether the folder open at `handle` (with READ_CONTROL) is the user's own:
// a folder, no reparse point of any kind (the folder is ours to make, and we
// make a plain one), owned by this user, and nobody else may write it.
bool IsOwnFolder(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  return Attributes(handle, info) && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsOwnedByThisUser(handle) &&
         !LetsOthersWrite(handle);
}

std::filesystem::path PrivateWorkFolderPlace() {
  const std::wstring temporary = UserTemporaryFolder();
  if (temporary.empty()) return {};
  return std::filesystem::path(temporary) / L"TimeSync";
}

// A run folder's name: the process's id, which no other running process has,
// and the tick count with the attempt, which no earlier run in it had.
std::wstring RunFolderName(int attempt) {
  wchar_t name[64];
  ::swprintf(name, sizeof name / sizeof name[0], L"run-%lu-%llx-%d", static_cast<unsigned long>(::GetCurrentProcessId()),
             static_cast<unsigned long long>(::GetTickCount64()), attempt);
  return name;
}

std::string NarrowName(const std::wstring& name) {
  // The names made here are ASCII.
  return std::string(name.begin(), name.end());
}

}  // namespace

bool AccessListLetsOthersWrite(PACL dacl, PSID user) {
  if (!dacl || !user || !::IsValidSid(user)) return true;
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return true;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
        break;
      default:
        return true;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & WriteRights) == 0) continue;
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (!::IsValidSid(sid)) return true;
    if (::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    if ((header->AceFlags & INHERIT_ONLY_ACE) && ::IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;
    return true;
  }
  return false;
}

bool IsPrivateWorkFolder(const std::filesystem::path& folder) {
  const std::filesystem::path place = PrivateWorkFolderPlace();
  return !place.empty() && !folder.empty() && folder == place;
}

std::optional<std::filesystem::path> PrivateWorkFolder() {
  const std::filesystem::path folder = PrivateWorkFolderPlace();
  if (folder.empty()) return std::nullopt;
  // Made with an access list of the user's alone; whatever already stands at
  // the name is looked at below.
  UserOnlySecurity security;
  if (!security.Descriptor()) return std::nullopt;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Descriptor(), FALSE};
  if (!::CreateDirectoryW(folder.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::nullopt;
  }
  HANDLE handle = ::CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  const bool own = IsOwnFolder(handle) && !NamedAsLink(folder);
  ::CloseHandle(handle);
  if (!own) return std::nullopt;
  return folder;
}

WorkFolder::WorkFolder(const std::filesystem::path& folder, Checks checks) : handle_(NotHeld) {
  if (folder.empty()) return;
  // Shared for everything: the handle follows the folder wherever it is moved,
  // so others may go on using it meanwhile.
  HANDLE handle = ::CreateFileW(folder.c_str(),
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  FILE_ATTRIBUTE_TAG_INFO info{};
  // The private folder was checked by name before; what is held now may be
  // another folder put at the name since, so the checks are made again on it.
  if (!Attributes(handle, info) || !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsLink(info) ||
      NamedAsLink(folder) || (checks == Checks::Private && !IsOwnFolder(handle))) {
    ::CloseHandle(handle);
    return;
  }
  handle_ = Native(handle);
}

RunFolder::RunFolder(const WorkFolder& parent) {
  if (!parent.Held()) return;
  UserOnlySecurity security;
  if (!security.Descriptor()) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = RunFolderName(attempt);
    // Made and opened in one step, relative to the parent's handle: what is
    // held is what was made. Not shared for deletion: nobody removes or
    // renames it while it is held. DELETE access for its removal at the end.
    NTSTATUS result = 0;
    HANDLE folder = OpenRelative(Handle(parent.handle_), name,
                                 FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE,
                                 security.Descriptor(), &result);
    if (folder == INVALID_HANDLE_VALUE) {
      if (result == static_cast<NTSTATUS>(0xC0000035L)) continue;  // STATUS_OBJECT_NAME_COLLISION
      return;
    }
    if (!IsOwnFolder(folder)) {
      DeleteThrough(folder);  // made a moment ago, and empty
      ::CloseHandle(folder);
      return;
    }
    handle_ = Native(folder);
    parent_ = parent.handle_;
    name_ = NarrowName(name);
    return;
  }
}

RunFolder::~RunFolder() {
  // Through its own handle; a folder that is not empty is not deleted.
  if (handle_ != NotHeld) DeleteThrough(Handle(handle_));
}

WorkFolder::~WorkFolder() {
  if (handle_ != NotHeld) ::CloseHandle(Handle(handle_));
}

bool WorkFolder::Held() const { return handle_ != NotHeld; }

void WorkFolder::RemoveStale(const char* name) const {
  if (handle_ == NotHeld) return;
  const std::wstring wide = WideName(name);
  HANDLE file = OpenRelative(Handle(handle_), wide, DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0);
  if (file == INVALID_HANDLE_VALUE) return;
  FILE_ATTRIBUTE_TAG_INFO info{};
  // A folder is not ours, not even an empty one; a link is removed itself,
  // and where the system followed it anyway, nothing is.
  if (Attributes(file, info) && (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsLink(info)) &&
      IsEntryOf(Handle(handle_), file, wide)) {
    DeleteThrough(file);
  }
  ::CloseHandle(file);
}

void WorkFolder::RemoveEndedRuns() const {
  if (handle_ == NotHeld) return;
  const HANDLE folder = Handle(handle_);
  // The names are read first, a bounded number of them at one sweep.
  constexpr std::size_t MostAtOnce = 1000;
  std::vector<std::wstring> names;
  alignas(8) unsigned char buffer[16384];
  bool first = true;
  while (names.size() < MostAtOnce) {
    if (!::GetFileInformationByHandleEx(folder, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                        buffer, sizeof buffer)) {
      break;  // ERROR_NO_MORE_FILES, or a listing that fails: no more either way
    }
    first = false;
    for (std::size_t offset = 0; offset + sizeof(FILE_ID_BOTH_DIR_INFO) <= sizeof buffer;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      const std::size_t length = entry->FileNameLength / sizeof(wchar_t);
      const std::size_t nameOffset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
      if (offset + nameOffset + length * sizeof(wchar_t) > sizeof buffer) break;
      const std::wstring name(entry->FileName, length);
      if (name.size() > 4 && name.compare(0, 4, L"run-") == 0 && (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && names.size() < MostAtOnce) {
        names.push_back(name);
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }

  for (const std::wstring& name : names) {
    // A live run holds its folder with DELETE access and shares no deletion:
    // this open, for deletion, fails with a sharing violation while it lives.
    HANDLE run = OpenRelative(folder, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (run == INVALID_HANDLE_VALUE) continue;
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!Attributes(run, info) || !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsEntryOf(folder, run, name)) {
      ::CloseHandle(run);
      continue;
    }
    // Only the answer file, by its name inside the folder held, and closed
    // before the folder is marked: without POSIX semantics it goes at its
    // close, and a folder that is not empty is not deleted.
    const std::wstring answerName = L"temp.txt";
    HANDLE answer = OpenRelative(run, answerName, DELETE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE);
    if (answer != INVALID_HANDLE_VALUE) {
      if (IsEntryOf(run, answer, answerName)) DeleteThrough(answer);
      ::CloseHandle(answer);
    }
    DeleteThrough(run);
    ::CloseHandle(run);
  }
}

AnswerFile::AnswerFile(const WorkFolder& folder, const char* name) : folder_(folder.handle_), name_(name) {}

AnswerFile::~AnswerFile() {
  if (handle_ != NotHeld) ::CloseHandle(Handle(handle_));
}

bool AnswerFile::Create() {
  if (folder_ == NotHeld || handle_ != NotHeld) return false;
  // Shared for reading only: nobody can write, rename, replace or delete it
  // while it is held. DELETE access for the deletion through this handle.
  HANDLE file = OpenRelative(Handle(folder_), WideName(name_.c_str()), GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = Native(file);
  return true;
}

bool AnswerFile::Write(const char* data, std::size_t size) {
  if (handle_ == NotHeld) return false;
  std::size_t done = 0;
  while (done < size) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20));
    DWORD wrote = 0;
    if (!::WriteFile(Handle(handle_), data + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
    written_ += wrote;
  }
  return true;
}

bool AnswerFile::Created() const { return handle_ != NotHeld; }

std::string AnswerFile::ReadBack() const {
  if (handle_ == NotHeld) throw std::runtime_error("the answer file is not open");
  std::string bytes(static_cast<std::size_t>(written_), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(done);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(done) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD read = 0;
    if (!::ReadFile(Handle(handle_), bytes.data() + done, chunk, &read, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      throw std::runtime_error("the answer file cannot be read");
    }
    if (read == 0) break;
    done += read;
  }
  bytes.resize(done);
  return bytes;
}

bool AnswerFile::DeleteAndClose() {
  if (handle_ == NotHeld) return false;
  DeleteThrough(Handle(handle_));
  const bool closed = ::CloseHandle(Handle(handle_)) != 0;
  handle_ = NotHeld;
  return closed;
}
