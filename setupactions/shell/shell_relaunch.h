// Relaunch of the Windows shell: the startup marker of the logon session and a fresh explorer.exe.
#pragma once

namespace nsRE {

// 1 when a new shell was created and became input-idle in time; 0 otherwise.
int StartExplorer();

}  // namespace nsRE

// Marks the logon session's shell startup as done. 1 on success or when not needed, else 0.
int FakeStartupIsDone();
