// What the shell tests share: a Windows directory of the test's own (GetWindowsDirectoryW of
// the DLL points there) holding the stand-in shell as explorer.exe, stand-in processes with
// their logs, and recording hooks at the DLL's imports for everything the restart touches.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_installer.h"
#include "import_seam.h"
#include "test_env.h"

namespace qmtest::shell {

namespace imp = qmtest::imp;

using Action = UINT(__stdcall*)(MSIHANDLE);

// One line of a stand-in's log: "<pid> <ms> <text>".
struct LogLine {
  DWORD pid = 0;
  unsigned long long ms = 0;
  std::string text;
};
std::vector<LogLine> ReadLog(const std::filesystem::path& log);
// The lines whose text starts with `prefix`.
std::vector<std::string> LinesStartingWith(const std::vector<LogLine>& lines, const std::string& prefix);

// A running stand-in shell; terminated (if still running) and closed with the object.
class StandIn {
 public:
  // Starts `program` with `args` plus its own --log and --ready, and waits until it is up.
  // Throws when it does not come up.
  StandIn(const std::filesystem::path& program, const std::wstring& args, const std::filesystem::path& log);

  DWORD pid() const { return child_.pid(); }
  HANDLE process() const { return child_.process(); }
  const std::filesystem::path& log() const { return log_; }
  bool Running() const { return child_.Running(); }
  bool WaitForExit(DWORD ms) const { return child_.WaitForExit(ms); }
  DWORD ExitCode() const { return child_.ExitCode(); }
  std::vector<LogLine> Log() const { return ReadLog(log_); }
  // Thread ids by the stand-in's own index (0 = main thread), from its log.
  std::vector<DWORD> ThreadIds() const;

 private:
  std::filesystem::path log_;
  qmtest::ReadyChild child_;
};

// The platform's thread ids of `pid` in thread snapshot order.
std::vector<DWORD> SnapshotThreadOrder(DWORD pid);

// A ProcessId of a handle, or 0.
DWORD PidOf(HANDLE process);

struct Post {
  HWND window;
  DWORD ownerPid;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
struct ThreadPost {
  DWORD threadId;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  BOOL result;
};

// The restart action with every import it uses for the shutdown hooked to record (and, where
// a test asks, to substitute). Relaunch is held off by a "Progman" window unless a test lets
// FindWindowW through.
class ShellFixture {
 public:
  ShellFixture();
  ~ShellFixture();

  // Runs RestartExplorer with "NO", as the installer does, and checks that the run wrote to the
  // debugger output only what the relaunch may write: nothing when it did not run, else
  // "nsRE::StartExplorer", then at most one of the startup marker's failure messages. What it
  // wrote is added to debugMessages.
  UINT RunRestart();

  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  qmtest::FakeInstaller installer{seam};
  qmtest::ScopedTempDir tree{L"qmshell"};
  std::filesystem::path windowsDir;  // tree\Windows, holding explorer.exe (the stand-in)
  std::filesystem::path shellPath;   // windowsDir\explorer.exe
  std::filesystem::path otherShell;  // tree\Other\explorer.exe: the same program, elsewhere

  // What GetWindowsDirectoryW of the DLL reports; nullopt: the call fails (returns 0).
  std::optional<std::wstring> reportedWindowsDir;
  std::vector<UINT> windowsDirSizes;

  // The ordered record of the calls that matter, as readable lines ("Sleep 100", ...).
  std::vector<std::string> trace;
  std::vector<DWORD> sleeps;
  bool realSleep = false;  // false: Sleep returns at once (and is recorded)
  std::vector<std::wstring> debugMessages;
  std::vector<Post> posts;
  std::vector<ThreadPost> threadPosts;
  std::vector<LPARAM> enumWindowsParams;
  bool enumWindowsThrough = true;
  std::vector<DWORD> exitCodeQueries;                   // pid of each GetExitCodeProcess
  std::vector<std::pair<DWORD, DWORD>> opens;           // (access, pid) of each OpenProcess
  std::vector<std::pair<DWORD, UINT>> terminations;     // (pid, exit code)
  std::vector<std::pair<DWORD, DWORD>> snapshots;       // (flags, pid) of each CreateToolhelp32Snapshot
  std::vector<DWORD> sessionQueries;                    // pid of each ProcessIdToSessionId
  std::map<HANDLE, DWORD> openSnapshots;                // live Tool Help snapshots and their flags
  std::map<HANDLE, DWORD> openedPids;                   // each OpenProcess handle not yet closed, and its id
  std::vector<std::pair<DWORD, size_t>> processCloses;  // (id, trace size then) of each close of one
  std::vector<DWORD> processEntrySizes, moduleEntrySizes, threadEntrySizes;
  bool entriesZeroed = true;        // every record reached the platform zeroed beyond dwSize
  bool desktopWindowExists = true;  // what FindWindowW("Progman") reports (a fake window)
  bool findWindowThrough = false;   // ask the real FindWindowW instead
  std::vector<HANDLE> closedHandles;
  std::vector<std::wstring> findWindowClasses;

  // Substitutions, tried before the real call; nullopt lets the call through.
  std::function<std::optional<HANDLE>(DWORD access, DWORD pid)> onOpenProcess;
  std::function<std::optional<BOOL>(HANDLE, DWORD*)> onGetExitCode;
  std::function<std::optional<HANDLE>(DWORD flags, DWORD pid)> onSnapshot;  // sets its last error
  // Answers ProcessIdToSessionId (the caller's own id included); under Wine every process is in
  // session 1, so other sessions and unreadable ones exist only through this.
  std::function<std::optional<BOOL>(DWORD pid, DWORD* session)> onSessionOf;
  std::function<void(MODULEENTRY32W&)> afterModule32First;
  std::function<void(THREADENTRY32&)> afterThreadEntry;
  std::function<void(const Post&)> afterPost;
  std::function<void(LPARAM)> beforeEnumWindows;
  std::function<void(LPARAM)> afterEnumWindows;
  std::function<void(const ThreadPost&)> afterThreadPost;
  std::function<void(DWORD pid)> beforeTerminate;
  std::function<void(size_t sleepsSoFar)> afterSleep;
  std::function<void(const std::wstring& text)> afterDebugMessage;

  std::size_t Count(const std::string& tracePrefix) const;
};

// True for what one restart may write: nothing, or the relaunch's first message and at most one
// of the startup marker's failure messages.
bool IsRelaunchOutput(const std::vector<std::wstring>& written);

}  // namespace qmtest::shell
