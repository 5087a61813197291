// Small helpers every test program shares: where the build put things, scratch folders, and
// loading the DLL under test.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace qmtest {

// The folder of the running test program; the build puts every DLL and stand-in there.
std::filesystem::path BinDirectory();

// Loads a DLL from BinDirectory(); throws when it does not load. Freed with the object.
class LoadedDll {
 public:
  explicit LoadedDll(const wchar_t* fileName);
  LoadedDll(const LoadedDll&) = delete;
  LoadedDll& operator=(const LoadedDll&) = delete;
  ~LoadedDll();
  HMODULE get() const { return module_; }
  template <typename Fn>
  Fn Export(const char* name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

// A fresh folder under the prefix's temp directory, removed with everything in it at the end.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::wstring& hint = L"qmtest");
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qmtest
