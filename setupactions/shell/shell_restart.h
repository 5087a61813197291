// Shutdown and relaunch of the Windows shell.
#pragma once

namespace nsRE {

// 0 when no process snapshot could be taken (nothing done); 1 otherwise.
int StopExplorer();

// 1 when a new shell was created and became input-idle in time; 0 otherwise.
int StartExplorer();

}  // namespace nsRE

// Marks the logon session's shell startup as done. 1 on success or when not needed, else 0.
int FakeStartupIsDone();
