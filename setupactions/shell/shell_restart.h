// Shutdown and relaunch of the Windows shell.
#pragma once

namespace nsRE {

// 0 when nothing was done: the caller runs in session 0 or its session cannot be read, or no
// process snapshot could be taken. 1 otherwise. Acts on the caller's own session only.
int StopExplorer();

// 1 when a new shell was created and became input-idle in time; 0 otherwise.
int StartExplorer();

}  // namespace nsRE

// Marks the logon session's shell startup as done. 1 on success or when not needed, else 0.
int FakeStartupIsDone();
