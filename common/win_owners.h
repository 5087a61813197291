// Small owning types for the Win32 resources both libraries use. One type per kind of
// resource, chosen by what "empty" means for the API that produces it, so that a handle
// from OpenMutexW (NULL on failure) can never be tested against INVALID_HANDLE_VALUE.
#pragma once

#include <windows.h>

#include <utility>

namespace qm {

// Owns one value of type T; `Traits` says which value is empty and how to release it.
template <typename T, typename Traits>
class UniqueResource {
 public:
  UniqueResource() noexcept = default;
  explicit UniqueResource(T value) noexcept : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::Empty(); }

  // Releases what is held and hands out the slot for an API's out-parameter.
  T* put() noexcept {
    reset();
    return &value_;
  }

  T release() noexcept { return std::exchange(value_, Traits::Empty()); }

  void reset(T value = Traits::Empty()) noexcept {
    T old = std::exchange(value_, value);
    if (old != Traits::Empty()) Traits::Close(old);
  }

 private:
  T value_ = Traits::Empty();
};

// A kernel handle whose failure value is NULL (OpenMutexW, OpenProcess, CreateProcessW's handles).
struct KernelHandleTraits {
  static HANDLE Empty() noexcept { return nullptr; }
  static void Close(HANDLE h) noexcept { (void)::CloseHandle(h); }
};
using UniqueHandle = UniqueResource<HANDLE, KernelHandleTraits>;

// A handle whose failure value is INVALID_HANDLE_VALUE (CreateFileW, CreateToolhelp32Snapshot).
struct FileHandleTraits {
  static HANDLE Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) noexcept { (void)::CloseHandle(h); }
};
using UniqueFileHandle = UniqueResource<HANDLE, FileHandleTraits>;

struct RegistryKeyTraits {
  static HKEY Empty() noexcept { return nullptr; }
  static void Close(HKEY key) noexcept { (void)::RegCloseKey(key); }
};
using UniqueKey = UniqueResource<HKEY, RegistryKeyTraits>;

struct LibraryTraits {
  static HMODULE Empty() noexcept { return nullptr; }
  static void Close(HMODULE module) noexcept { (void)::FreeLibrary(module); }
};
using UniqueLibrary = UniqueResource<HMODULE, LibraryTraits>;

// Owns one reference to a COM interface.
template <typename I>
class ComRef {
 public:
  ComRef() noexcept = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  I* get() const noexcept { return ptr_; }
  I* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  I** put() noexcept {
    reset();
    return &ptr_;
  }
  void reset() noexcept {
    if (ptr_ != nullptr) (void)std::exchange(ptr_, nullptr)->Release();
  }

 private:
  I* ptr_ = nullptr;
};

}  // namespace qm
