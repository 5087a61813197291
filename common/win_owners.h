// Small owning types for the Win32 resources both libraries use. One type per kind of
// resource, chosen by what "empty" means for the API that produces it, so that a handle
// from OpenMutexW (NULL on failure) can never be tested against INVALID_HANDLE_VALUE.
#pragma once

#include <windows.h>

#include <cstddef>

#include "unique_resource.h"

namespace qm {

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

// One reference to a COM interface, given back with Release.
struct ComReferenceTraits {
  static std::nullptr_t Empty() noexcept { return nullptr; }
  template <typename I>
  static void Close(I* reference) noexcept {
    (void)reference->Release();
  }
};
template <typename I>
using ComRef = UniqueResource<I*, ComReferenceTraits>;

}  // namespace qm
