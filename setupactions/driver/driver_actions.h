// The driver actions' bodies: probe, install and the reboot record.
#pragma once

#include <windows.h>
#include <msi.h>

namespace qm::driver {

inline constexpr DWORD kPlugAndPlayOff = 0;
inline constexpr DWORD kPlugAndPlayOn = 1;

// Probe, install when needed, record "Reboot". True when the action succeeded.
bool RunInstallAction(const wchar_t* installFolder, DWORD plugAndPlay) noexcept;

// Probe; name the folder in INSTALLDRIVER when the driver needs installing.
bool RunTestDrivers(MSIHANDLE install, const wchar_t* appDir) noexcept;

// Turn the "Reboot" record into REBOOT and a restart asked of the installer, or INSTALLDRIVER.
bool RunCheckRegistry(MSIHANDLE install) noexcept;

}  // namespace qm::driver
