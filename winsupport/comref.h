// One COM reference, released at the end of its scope.
#pragma once

#include <utility>

namespace winsupport {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller owns (one a constructor or a call made).
  explicit ComRef(T* owned) : p_(owned) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }

  // Where a call that hands out a reference writes it (releasing the one held).
  T** operator&() {
    Reset();
    return &p_;
  }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void Reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }

 private:
  T* p_ = nullptr;
};

}  // namespace winsupport
