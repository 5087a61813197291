// A scripted world for the shell restart: the DLL's process, module and thread snapshots,
// process handles, windows and launches are served from a script instead of the machine, so
// that every call can be failed in turn without starting or ending real processes. It answers
// at the DLL's import seam, so a failure the seam injects replaces the script's answer.
//
// The script: three processes in the caller's user session, of which one (kShellPid) runs explorer.exe from the
// scripted Windows directory; it has one window and two threads, the first without a message queue. Handles handed out
// are real (events, duplicates of this process), so closes and leak counts are real too; nothing is posted to a real
// window, and nothing is started or terminated.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <string>
#include <vector>

#include "import_seam.h"

namespace qmtest::robust {

class ScriptedShell {
 public:
  static constexpr DWORD kShellPid = 0x7A10;
  static constexpr DWORD kOtherPid = 0x7A20;
  static constexpr DWORD kSystemPid = 4;
  static constexpr DWORD kQueuelessThread = 0x5101;
  static constexpr DWORD kQueueThread = 0x5102;
  static constexpr DWORD kOtherThread = 0x5201;
  static constexpr LONG_PTR kShellWindow = 0x10A10;
  static constexpr LONG_PTR kOtherWindow = 0x10A20;

  explicit ScriptedShell(qmtest::Seam& seam);
  ScriptedShell(const ScriptedShell&) = delete;
  ScriptedShell& operator=(const ScriptedShell&) = delete;

  // Back to the start: the shell runs; nothing recorded.
  void Reset();

  // The shell ends when it gets the window close request (else it never ends by itself).
  bool endsOnCloseRequest = false;
  // The process list holds no shell at all.
  bool noShell = false;

  // What the DLL did to the script.
  int windowPosts = 0;        // posts to the shell's window
  int strayPosts = 0;         // posts to any other window or thread
  int threadQuits = 0;        // WM_QUIT posted to the shell's thread with a queue
  int terminations = 0;       // TerminateProcess on a handle of the shell
  int strayTerminations = 0;  // TerminateProcess on anything else
  int launches = 0;           // CreateProcessW of the shell path
  std::wstring launchedApplication;

  static constexpr wchar_t kWindowsDirectory[] = L"C:\\QmRobust\\Windows";
  static constexpr wchar_t kShellPath[] = L"C:\\QmRobust\\Windows\\explorer.exe";

 private:
  HANDLE NewHandle();
  static BOOL ProcessStep(ScriptedShell& s, HANDLE h, LPPROCESSENTRY32W entry);
  static BOOL ThreadStep(ScriptedShell& s, HANDLE h, LPTHREADENTRY32 entry);
  bool ended_ = false;
  std::map<HANDLE, DWORD> snapshotPid_;  // open scripted snapshot -> the id it was taken for
  std::map<HANDLE, size_t> cursor_;      // walk position per snapshot
  std::map<HANDLE, DWORD> processOf_;    // scripted process handles -> id
};

}  // namespace qmtest::robust
