// The installer's run mode, as the driver actions set it.
#pragma once

#include <windows.h>
#include <msi.h>

namespace qm::platform {

// Tells the installer that the machine must restart once the installation is over. True when the
// installer accepted it. The installer then restarts at the end or, where the administrator
// suppressed the restart (REBOOT=ReallySuppress, msiexec /norestart), ends with 3010
// (ERROR_SUCCESS_REBOOT_REQUIRED) so that whoever started it learns of the need.
bool RequestRestartAtEnd(MSIHANDLE install) noexcept;

}  // namespace qm::platform
