#include "scripted_shell.h"

#include <cwchar>
#include <iterator>
#include <memory>
#include <vector>

namespace qmtest::robust {
namespace {

namespace imp = qmtest::imp;

struct ScriptedThread {
  DWORD owner;
  DWORD id;
};

constexpr DWORD kExitedCode = 0;
constexpr DWORD kInputIdle = 0;
constexpr DWORD kUserSession = 1;

}  // namespace

BOOL ScriptedShell::ProcessStep(ScriptedShell& s, HANDLE h, LPPROCESSENTRY32W entry) {
  std::vector<DWORD> pids = {kSystemPid, kOtherPid};
  if (!s.noShell) pids.insert(pids.begin() + 1, kShellPid);
  auto at = s.cursor_.find(h);
  if (at == s.cursor_.end() || entry == nullptr || at->second >= pids.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  entry->th32ProcessID = pids[at->second++];
  return TRUE;
}

BOOL ScriptedShell::ThreadStep(ScriptedShell& s, HANDLE h, LPTHREADENTRY32 entry) {
  static constexpr ScriptedThread kThreads[] = {
      {kOtherPid, kOtherThread}, {kShellPid, kQueuelessThread}, {kShellPid, kQueueThread}};
  auto at = s.cursor_.find(h);
  if (at == s.cursor_.end() || entry == nullptr || at->second >= std::size(kThreads)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  entry->th32OwnerProcessID = kThreads[at->second].owner;
  entry->th32ThreadID = kThreads[at->second].id;
  ++at->second;
  return TRUE;
}

// A real handle, so that closing it and counting it are real; the value may be one that a
// closed scripted handle had, so what that one stood for is forgotten.
HANDLE ScriptedShell::NewHandle() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  snapshotPid_.erase(h);
  cursor_.erase(h);
  processOf_.erase(h);
  return h;
}

ScriptedShell::ScriptedShell(qmtest::Seam& seam) {
  ScriptedShell& s = *this;
  seam.Answer<imp::CreateToolhelp32Snapshot>([&s](DWORD, DWORD pid) {
    HANDLE h = s.NewHandle();
    s.snapshotPid_[h] = pid;
    s.cursor_[h] = 0;
    return h;
  });
  seam.Answer<imp::Process32FirstW>([&s](HANDLE h, LPPROCESSENTRY32W entry) {
    s.cursor_[h] = 0;
    return ProcessStep(s, h, entry);
  });
  seam.Answer<imp::Process32NextW>([&s](HANDLE h, LPPROCESSENTRY32W entry) { return ProcessStep(s, h, entry); });
  seam.Answer<imp::Module32FirstW>([&s](HANDLE h, LPMODULEENTRY32W entry) -> BOOL {
    auto found = s.snapshotPid_.find(h);
    if (found == s.snapshotPid_.end() || entry == nullptr) return FALSE;
    const wchar_t* path = found->second == kShellPid   ? kShellPath
                          : found->second == kOtherPid ? L"C:\\QmRobust\\Other\\explorer.exe"
                                                       : L"C:\\QmRobust\\Windows\\system.exe";
    entry->th32ProcessID = found->second;
    wcsncpy(entry->szExePath, path, MAX_PATH - 1);
    return TRUE;
  });
  seam.Answer<imp::Thread32First>([&s](HANDLE h, LPTHREADENTRY32 entry) {
    s.cursor_[h] = 0;
    return ThreadStep(s, h, entry);
  });
  seam.Answer<imp::Thread32Next>([&s](HANDLE h, LPTHREADENTRY32 entry) { return ThreadStep(s, h, entry); });
  seam.Answer<imp::OpenProcess>([&s](DWORD, BOOL, DWORD pid) -> HANDLE {
    if (pid != kShellPid) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    HANDLE h = s.NewHandle();
    s.processOf_[h] = pid;
    return h;
  });
  seam.Answer<imp::GetProcessId>([&s](HANDLE h) -> DWORD {
    auto found = s.processOf_.find(h);
    if (found == s.processOf_.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    return found->second;
  });
  seam.Answer<imp::GetExitCodeProcess>([&s](HANDLE h, LPDWORD code) -> BOOL {
    if (s.processOf_.count(h) == 0 || code == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    *code = s.ended_ ? kExitedCode : STILL_ACTIVE;
    return TRUE;
  });
  seam.Answer<imp::TerminateProcess>([&s](HANDLE h, UINT) -> BOOL {
    if (s.processOf_.count(h) == 0) {
      ++s.strayTerminations;
      return FALSE;
    }
    ++s.terminations;
    s.ended_ = true;
    return TRUE;
  });
  seam.Answer<imp::EnumWindows>([](WNDENUMPROC callback, LPARAM param) -> BOOL {
    for (LONG_PTR w : {kOtherWindow, kShellWindow}) {
      if (!callback(reinterpret_cast<HWND>(w), param)) break;
    }
    return TRUE;
  });
  seam.Answer<imp::GetWindowThreadProcessId>([](HWND window, LPDWORD pid) -> DWORD {
    const LONG_PTR w = reinterpret_cast<LONG_PTR>(window);
    if (pid != nullptr) *pid = w == kShellWindow ? kShellPid : kOtherPid;
    return w == kShellWindow ? kQueueThread : kOtherThread;
  });
  seam.Answer<imp::PostMessageW>([&s](HWND window, UINT message, WPARAM, LPARAM) -> BOOL {
    if (reinterpret_cast<LONG_PTR>(window) != kShellWindow) {
      ++s.strayPosts;
      return TRUE;
    }
    ++s.windowPosts;
    if (s.endsOnCloseRequest && message == WM_ENDSESSION) s.ended_ = true;
    return TRUE;
  });
  seam.Answer<imp::PostThreadMessageW>([&s](DWORD thread, UINT, WPARAM, LPARAM) -> BOOL {
    if (thread == kQueuelessThread) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    if (thread != kQueueThread) {
      ++s.strayPosts;
      return TRUE;
    }
    ++s.threadQuits;
    return TRUE;
  });
  seam.Answer<imp::GetWindowsDirectoryW>([](LPWSTR buffer, UINT size) -> UINT {
    const UINT length = static_cast<UINT>(wcslen(kWindowsDirectory));
    if (size <= length) return length + 1;
    wcscpy(buffer, kWindowsDirectory);
    return length;
  });
  seam.Answer<imp::FindWindowW>([](LPCWSTR, LPCWSTR) -> HWND { return nullptr; });
  seam.Answer<imp::CreateProcessW>([&s](LPCWSTR app, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                        LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) -> BOOL {
    ++s.launches;
    s.launchedApplication = app != nullptr ? app : L"";
    info->hProcess = s.NewHandle();
    info->hThread = s.NewHandle();
    info->dwProcessId = kOtherPid + 1;
    info->dwThreadId = kOtherThread + 1;
    return TRUE;
  });
  seam.Answer<imp::WaitForInputIdle>([](HANDLE, DWORD) -> DWORD { return kInputIdle; });
  seam.Answer<imp::ProcessIdToSessionId>([](DWORD, DWORD* id) -> BOOL {
    *id = kUserSession;  // the caller and every scripted process share one user session
    return TRUE;
  });
}

void ScriptedShell::Reset() {
  ended_ = false;
  windowPosts = strayPosts = threadQuits = terminations = strayTerminations = launches = 0;
  launchedApplication.clear();
  // Closed handles leave their entries behind; a handle value may come back for a new object.
  snapshotPid_.clear();
  cursor_.clear();
  processOf_.clear();
}

}  // namespace qmtest::robust
