#include "test_env.h"

#include <cstdio>
#include <stdexcept>

#include "standin_exit.h"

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

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

namespace {

// "exit code 0x00030005 (step 3, error 5)", the step only for a code that names one.
std::string ExitCodeText(DWORD code) {
  char text[96];
  const DWORD step = qmstandin::FailedStepOf(code);
  if (code == STILL_ACTIVE) {
    std::snprintf(text, sizeof text, "still running");
  } else if (step >= 1 && step <= qmstandin::kLastFailedStep) {
    std::snprintf(text, sizeof text, "exit code 0x%08lX (step %lu, error %lu)", static_cast<unsigned long>(code),
                  static_cast<unsigned long>(step), static_cast<unsigned long>(qmstandin::FailedStepErrorOf(code)));
  } else {
    std::snprintf(text, sizeof text, "exit code 0x%08lX", static_cast<unsigned long>(code));
  }
  return text;
}

}  // namespace

ReadyChild::ReadyChild(std::wstring commandLine, const wchar_t* eventSwitch, DWORD timeoutMs) {
  static unsigned counter = 0;
  const std::wstring eventName = L"qmtest-ready-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  if (ready == nullptr) {
    notReady_ = "CreateEventW failed for the ready event, error " + std::to_string(GetLastError());
    return;
  }
  commandLine += eventSwitch != nullptr ? L" " + std::wstring(eventSwitch) + L" " + eventName : L" " + eventName;
  const std::string program = Narrow(commandLine);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) {
    notReady_ = "CreateProcessW failed, error " + std::to_string(GetLastError()) + ": " + program;
    CloseHandle(ready);
    return;
  }
  const HANDLE waits[] = {ready, info_.hProcess};
  const ULONGLONG start = GetTickCount64();
  const DWORD answer = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  const DWORD waitError = answer == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
  const ULONGLONG waited = GetTickCount64() - start;
  CloseHandle(ready);
  ready_ = answer == WAIT_OBJECT_0;
  if (ready_) return;
  std::string what;
  if (answer == WAIT_OBJECT_0 + 1) {
    what = "ended before it was ready (the wait answered WAIT_OBJECT_0 + 1)";
  } else if (answer == WAIT_TIMEOUT) {
    what = "not ready within " + std::to_string(timeoutMs) + " ms (the wait answered WAIT_TIMEOUT)";
  } else {
    what = "the wait answered " + std::to_string(answer) + ", error " + std::to_string(waitError);
  }
  notReady_ = what + " after " + std::to_string(waited) + " ms, " + ExitCodeText(ExitCode()) + ": " + program;
}

::testing::AssertionResult ReadyChild::ready() const {
  if (ready_) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "child not ready: " << notReady_;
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
