// Staged shutdown of every shell process: close request to its windows, twenty quit passes
// with a thread WM_QUIT for a process that keeps running, then termination.
#include <windows.h>
#include <strsafe.h>
#include <tlhelp32.h>

#include <cstddef>
#include <utility>

#include "platform/caller_session.h"
#include "platform/platform_constants.h"
#include "shell/shell_shutdown.h"
#include "win_owners.h"

namespace nsRE {
namespace {

constexpr int kNothingDone = 0;
constexpr int kShutdownRan = 1;
constexpr DWORD kAllProcesses = 0;  // process snapshots ignore the id

using qm::platform::kNoInheritance;
using qm::platform::kPathCapacity;
constexpr wchar_t kShellProgram[] = L"\\explorer.exe";

// A module snapshot of a process that is loading or unloading modules fails with ERROR_BAD_LENGTH;
// Windows asks for a retry, at once.
constexpr int kModuleSnapshotAttempts = 5;

constexpr DWORD kProcessEntrySize = 568;
constexpr DWORD kModuleEntrySize = 1080;
constexpr DWORD kThreadEntrySize = 28;

static_assert(sizeof(PROCESSENTRY32W) == kProcessEntrySize);
static_assert(sizeof(MODULEENTRY32W) == kModuleEntrySize);
static_assert(sizeof(THREADENTRY32) == kThreadEntrySize);

constexpr int kQuitPasses = 20;
constexpr int kQuitPassWaits = 5;
constexpr int kTerminationWaits = 20;
constexpr DWORD kPollIntervalMs = 100;
constexpr DWORD kStillActive = STILL_ACTIVE;
constexpr UINT kTerminatedExitCode = 0;

constexpr WPARAM kEndSessionWParam = 0;  // "the session is not ending": the shell only closes
constexpr LPARAM kEndSessionLParam = ENDSESSION_CLOSEAPP;
constexpr WPARAM kQuitWParam = 0;
constexpr LPARAM kQuitLParam = 0;

constexpr DWORD kHeldAccess = PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE;
constexpr DWORD kQueryAccess = PROCESS_QUERY_INFORMATION;
constexpr DWORD kTerminateAccess = PROCESS_TERMINATE;

// Compares as the shell path demands: only A-Z fold to a-z, and the lengths must match.
wchar_t FoldAsciiLetter(wchar_t c) noexcept {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualIgnoringAsciiCase(const wchar_t* left, const wchar_t* right) noexcept {
  for (std::size_t i = 0;; ++i) {
    if (FoldAsciiLetter(left[i]) != FoldAsciiLetter(right[i])) return false;
    if (left[i] == L'\0') return true;
  }
}

qm::UniqueFileHandle TakeModuleSnapshot(DWORD processId) noexcept {
  qm::UniqueFileHandle modules;
  for (int attempt = 1; attempt <= kModuleSnapshotAttempts; ++attempt) {
    modules.reset(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId));
    if (modules || ::GetLastError() != ERROR_BAD_LENGTH) break;
  }
  return modules;
}

bool IsShellProcess(DWORD processId, const wchar_t* shellPath) noexcept {
  qm::UniqueFileHandle modules = TakeModuleSnapshot(processId);
  if (!modules) return false;
  MODULEENTRY32W entry = {};
  entry.dwSize = kModuleEntrySize;
  // The first module entry is the process's executable.
  return ::Module32FirstW(modules.get(), &entry) && EqualIgnoringAsciiCase(entry.szExePath, shellPath);
}

// Polls until the process reports an exit code, with up to `maxWaits` pauses. A failed query
// counts as "still running".
bool HasEnded(HANDLE process, int maxWaits) noexcept {
  for (int waits = 0;; ++waits) {
    DWORD exitCode = kStillActive;
    if (!::GetExitCodeProcess(process, &exitCode)) return false;
    if (exitCode != kStillActive) return true;
    if (waits == maxWaits) return false;
    ::Sleep(kPollIntervalMs);
  }
}

// Opened before its module list is read: from then on the id cannot pass to another process,
// so the executable compared and the process held are one and the same. A process that ended
// before the open and whose id went to a newcomer is the newcomer here, and its own path decides.
ShellProcess OpenToCompare(DWORD id) noexcept {
  ShellProcess process;
  process.id = id;
  process.handle.reset(::OpenProcess(kHeldAccess, kNoInheritance, id));
  process.canTerminate = static_cast<bool>(process.handle);
  if (!process.handle) process.handle.reset(::OpenProcess(kQueryAccess, kNoInheritance, id));
  return process;
}

void PostQuitToThreadOf(const ShellProcess& shell) noexcept {
  qm::UniqueFileHandle threads(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, shell.id));
  if (threads) (void)PostQuitToProcessThread(shell.id, threads.get());
}

// True when the held process still runs in `callerSession`. ProcessIdToSessionId takes only an
// id; GetProcessId gives the id of the process that the handle holds, and while the handle is open
// that id cannot pass to another process, so the session read is the held process's own. A
// process that ended between the first look and the open may have handed its id to a process of
// another session, which the open then reached: that one is dropped here.
bool StillInSession(HANDLE held, DWORD callerSession) noexcept {
  const DWORD heldId = ::GetProcessId(held);
  DWORD session = 0;
  return heldId != 0 && ::ProcessIdToSessionId(heldId, &session) && session == callerSession;
}

// Only through a held handle: without one, nothing keeps the id from naming another process by
// now, so a shell that could not be opened at all is never ended.
void Terminate(const ShellProcess& shell) noexcept {
  if (!shell.handle) return;
  if (shell.canTerminate) {
    (void)::TerminateProcess(shell.handle.get(), kTerminatedExitCode);
    return;
  }
  // The held query handle keeps the id from being reused, so it still names the shell.
  qm::UniqueHandle process(::OpenProcess(kTerminateAccess, kNoInheritance, shell.id));
  if (process) (void)::TerminateProcess(process.get(), kTerminatedExitCode);
}

}  // namespace

ProcessIdList ListProcessIds(HANDLE processSnapshot) noexcept {
  ProcessIdList ids;
  PROCESSENTRY32W entry = {};
  entry.dwSize = kProcessEntrySize;
  for (BOOL more = ::Process32FirstW(processSnapshot, &entry); more; more = ::Process32NextW(processSnapshot, &entry)) {
    if (!ids.Append(entry.th32ProcessID)) break;
    entry = {};
    entry.dwSize = kProcessEntrySize;
  }
  return ids;
}

ShellProcessList SelectExplorerProcesses(const ProcessIdList& processIds, DWORD callerSession) noexcept {
  wchar_t windowsDirectory[kPathCapacity] = {};
  const UINT length = ::GetWindowsDirectoryW(windowsDirectory, kPathCapacity);
  // A result of the capacity or more is the size needed, with nothing written. A Windows
  // directory too long for the shell path to fit gives an empty selection, never a cut path.
  if (length == 0 || length >= kPathCapacity) return {};
  wchar_t shellPath[kPathCapacity] = {};
  if (FAILED(::StringCchCopyW(shellPath, kPathCapacity, windowsDirectory)) ||
      FAILED(::StringCchCatW(shellPath, kPathCapacity, kShellProgram))) {
    return {};
  }

  ShellProcessList selection;
  for (DWORD id : processIds) {
    // Only the caller's own session: another session's shells belong to other users (a
    // multi-session host, or an install as LocalSystem), their windows lie on desktops that the
    // close request cannot reach, and ending them would end those users' work. Decided before
    // the process is opened, so another session's process is never touched.
    DWORD session = 0;
    if (!::ProcessIdToSessionId(id, &session) || session != callerSession) continue;
    // A process that cannot be opened at all is still selected by its path alone; it then
    // gets the window messages only. The handle of one not selected is closed here, and so is
    // that of one that, once held, no longer gives the caller's session.
    ShellProcess candidate = OpenToCompare(id);
    if (candidate.handle && !StillInSession(candidate.handle.get(), callerSession)) continue;
    if (IsShellProcess(id, shellPath) && !selection.Append(std::move(candidate))) break;
  }
  return selection;
}

BOOL CALLBACK PostEndSession(HWND window, LPARAM lParam) {
  DWORD owner = 0;
  (void)::GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(lParam)) {
    (void)::PostMessageW(window, WM_ENDSESSION, kEndSessionWParam, kEndSessionLParam);
    (void)::PostMessageW(window, WM_QUIT, kQuitWParam, kQuitLParam);
  }
  return TRUE;
}

int PostQuitToProcessThread(DWORD processId, HANDLE threadSnapshot) {
  THREADENTRY32 entry = {};
  entry.dwSize = kThreadEntrySize;
  // The snapshot holds every thread in the system; the owner test keeps to this process.
  for (BOOL more = ::Thread32First(threadSnapshot, &entry); more; more = ::Thread32Next(threadSnapshot, &entry)) {
    // Fails for a thread without a message queue; the next thread of the process is tried.
    if (entry.th32OwnerProcessID == processId &&
        ::PostThreadMessageW(entry.th32ThreadID, WM_QUIT, kQuitWParam, kQuitLParam)) {
      return 1;
    }
  }
  return 0;
}

int StopExplorer() {
  // In session 0 (services: a management agent installing as LocalSystem) no user's shell runs
  // and none could be shown: nothing is stopped, so nothing is started either.
  DWORD callerSession = 0;
  if (!qm::platform::CallerUserSession(&callerSession)) return kNothingDone;
  ShellProcessList shells;
  {
    qm::UniqueFileHandle processSnapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, kAllProcesses));
    if (!processSnapshot) return kNothingDone;
    {
      ProcessIdList allProcesses = ListProcessIds(processSnapshot.get());
      shells = SelectExplorerProcesses(allProcesses, callerSession);
    }
  }

  for (const ShellProcess& shell : shells) {
    (void)::EnumWindows(PostEndSession, static_cast<LPARAM>(shell.id));
  }

  // Every pass runs even when all shells have ended: an ended one costs a single query.
  for (int pass = 0; pass < kQuitPasses; ++pass) {
    for (const ShellProcess& shell : shells) {
      if (!shell.handle || HasEnded(shell.handle.get(), kQuitPassWaits)) continue;
      PostQuitToThreadOf(shell);
    }
  }

  for (const ShellProcess& shell : shells) {
    if (!shell.handle || HasEnded(shell.handle.get(), kTerminationWaits)) continue;
    Terminate(shell);
  }
  return kShutdownRan;
}

}  // namespace nsRE
