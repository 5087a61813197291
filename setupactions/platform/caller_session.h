// The Windows session the action runs in, as the client start and the shell restart need it.
#pragma once

#include <windows.h>

namespace qm::platform {

// The caller's session when it is a user's session, one with a desktop that a client or shell
// could be shown on. False in session 0, where services run (a management agent installing as
// LocalSystem, the Windows Installer service's own actions), and when the session cannot be
// read: nothing may be started or stopped there on a user's behalf.
bool CallerUserSession(DWORD* session) noexcept;

}  // namespace qm::platform
