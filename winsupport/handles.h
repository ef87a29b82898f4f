// Handles of the system, each closed by its holder at the end of its scope:
// a kernel object's (CloseHandle) and a registry key's (RegCloseKey).
#pragma once

#include <windows.h>

#include <utility>

namespace winsupport {

// One handle of the kind Traits names (its type, its empty value, whether a
// value is a handle at all, how it is closed), closed when the holder ends or
// is given another. Moves, never copies.
template <class Traits>
class UniqueResource {
 public:
  using Handle = typename Traits::Handle;

  UniqueResource() = default;
  explicit UniqueResource(Handle handle) : handle_(handle) {}
  UniqueResource(UniqueResource&& other) noexcept : handle_(other.Release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { Reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return Traits::IsHandle(handle_); }

  // Closes the handle held, if any, and holds `handle` instead.
  void Reset(Handle handle = Traits::Empty()) {
    const Handle old = std::exchange(handle_, handle);
    if (Traits::IsHandle(old)) Traits::Close(old);
  }
  // Gives the handle up without closing it.
  Handle Release() { return std::exchange(handle_, Traits::Empty()); }
  // Where a call that hands out a handle writes it (closing the one held).
  Handle* Receive() {
    Reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::Empty();
};

// A kernel object: neither null nor INVALID_HANDLE_VALUE is one (the calls
// differ in which of the two they give for none).
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Empty() { return nullptr; }
  static bool IsHandle(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { ::CloseHandle(handle); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// An opened registry key (never one of the predefined roots, which are not
// closed).
struct RegistryKeyTraits {
  using Handle = HKEY;
  static Handle Empty() { return nullptr; }
  static bool IsHandle(Handle key) { return key != nullptr; }
  static void Close(Handle key) { ::RegCloseKey(key); }
};
using UniqueRegistryKey = UniqueResource<RegistryKeyTraits>;

}  // namespace winsupport
