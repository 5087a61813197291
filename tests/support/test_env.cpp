#include "test_env.h"

#include <stdexcept>

namespace qmtest {

std::filesystem::path BinDirectory() {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  if (length == 0 || length >= std::size(path)) throw std::runtime_error("GetModuleFileNameW failed");
  return std::filesystem::path(path).parent_path();
}

LoadedDll::LoadedDll(const wchar_t* fileName) : module_(LoadLibraryW((BinDirectory() / fileName).c_str())) {
  if (module_ == nullptr) throw std::runtime_error("LoadLibraryW failed: " + std::to_string(GetLastError()));
}

LoadedDll::~LoadedDll() { FreeLibrary(module_); }

ScopedTempDir::ScopedTempDir(const std::wstring& hint) {
  static unsigned counter = 0;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / (hint + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
    if (std::filesystem::create_directories(path_)) break;
  }
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qmtest
