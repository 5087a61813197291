// The routines of the staged shell shutdown, behind nsRE::StopExplorer.
#pragma once

#include <windows.h>

#include <vector>

namespace nsRE {

using ProcessIdList = std::vector<DWORD>;

// Ids of every process in `processSnapshot`, in snapshot order; empty when none can be read.
ProcessIdList ListProcessIds(HANDLE processSnapshot) noexcept;

// The ids of `processIds` whose executable is explorer.exe in the Windows directory, in order.
ProcessIdList SelectExplorerProcesses(const ProcessIdList& processIds) noexcept;

// EnumWindows callback: posts the close request to each top-level window of process `lParam`.
BOOL CALLBACK PostEndSession(HWND window, LPARAM lParam);

// Posts WM_QUIT to the first thread of `processId` that has a queue. 1 when one was posted.
int PostQuitToProcessThread(DWORD processId, HANDLE threadSnapshot);

}  // namespace nsRE
