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

namespace {
// A child that is terminated waits this long to be gone.
constexpr DWORD kEndWaitMs = 10000;
constexpr UINT kTerminatedExitCode = 99;
}  // namespace

ReadyChild::ReadyChild(std::wstring commandLine, const wchar_t* eventSwitch, DWORD timeoutMs) {
  static unsigned counter = 0;
  const std::wstring eventName = L"qmtest-ready-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  commandLine += eventSwitch != nullptr ? L" " + std::wstring(eventSwitch) + L" " + eventName : L" " + eventName;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
    const HANDLE waits[] = {ready, info_.hProcess};
    ready_ = WaitForMultipleObjects(2, waits, FALSE, timeoutMs) == WAIT_OBJECT_0;
  }
  CloseHandle(ready);
}

ReadyChild::~ReadyChild() {
  if (info_.hProcess == nullptr) return;
  if (Running()) {
    TerminateProcess(info_.hProcess, kTerminatedExitCode);
    WaitForSingleObject(info_.hProcess, kEndWaitMs);
  }
  CloseHandle(info_.hThread);
  CloseHandle(info_.hProcess);
}

DWORD ReadyChild::ExitCode() const {
  DWORD code = 0;
  GetExitCodeProcess(info_.hProcess, &code);
  return code;
}

}  // namespace qmtest
