// The staged shell shutdown, nsRE::StopExplorer, and the routines behind it.
#pragma once

#include <windows.h>

#include "heap_owners.h"
#include "win_owners.h"

namespace nsRE {

// 0 when nothing was done: the caller runs in session 0 or its session cannot be read, or no
// process snapshot could be taken. 1 otherwise. Acts on the caller's own session only.
int StopExplorer();

using ProcessIdList = qm::HeapList<DWORD>;

// A selected shell process and its handle, opened before its executable was compared and open
// to the end. While it is open the system cannot give the id to another process, so the window
// and thread messages, which can only name the process by id, still reach the shell alone.
struct ShellProcess {
  DWORD id = 0;
  qm::UniqueHandle handle;  // empty: the process could not be opened for queries
  bool canTerminate = false;
};
using ShellProcessList = qm::HeapList<ShellProcess>;

// Ids of every process in `processSnapshot`, in snapshot order; empty when none can be read. A
// list that cannot grow ends there.
ProcessIdList ListProcessIds(HANDLE processSnapshot) noexcept;

// The processes of `processIds` in `callerSession` whose executable is explorer.exe in the
// Windows directory, in order, each held through the handle that was opened before its
// executable was compared and through which its session was read again. A process whose session
// cannot be read is not selected.
ShellProcessList SelectExplorerProcesses(const ProcessIdList& processIds, DWORD callerSession) noexcept;

// EnumWindows callback: posts the close request to each top-level window of process `lParam`.
BOOL CALLBACK PostEndSession(HWND window, LPARAM lParam);

// Posts WM_QUIT to the first thread of `processId` that has a queue. 1 when one was posted.
int PostQuitToProcessThread(DWORD processId, HANDLE threadSnapshot);

}  // namespace nsRE
