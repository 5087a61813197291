#include "driver/driver_actions.h"

namespace qm::driver {

// Placeholder bodies until the driver setup lands.
bool RunInstallAction(const wchar_t*, DWORD) noexcept { return false; }
bool RunTestDrivers(MSIHANDLE, const wchar_t*) noexcept { return false; }
bool RunCheckRegistry(MSIHANDLE) noexcept { return false; }

}  // namespace qm::driver
