// The two operations over the driver vendor's installer library (Bin\cbfsinst.dll under the
// install folder): ask for the state of the driver's modules, and install the driver package.
// Each call loads the library afresh and frees it before returning.
#pragma once

#include <windows.h>

namespace qm::driver {

// The result of QueryDriverStatus. Negative values are failures; 1 and 2 mean the driver must
// be installed. There is deliberately no -2.
enum class DriverStatus : INT32 {
  Current = 0,            // both modules installed and at least as recent as their thresholds
  NotInstalled = 1,       // the module being examined is not installed
  Outdated = 2,           // the module being examined is older than its threshold
  LibraryNotLoaded = -1,  // the vendor library did not load from the install folder
  QueryFailed = -3,       // a status query failed, or the library has no status entry point
};

constexpr bool IsFailure(DriverStatus status) noexcept { return static_cast<INT32>(status) < 0; }
constexpr bool NeedsInstall(DriverStatus status) noexcept {
  return status == DriverStatus::NotInstalled || status == DriverStatus::Outdated;
}

// Probes the first module and, only when it is installed and current, the second.
DriverStatus QueryDriverStatus(const wchar_t* installFolder) noexcept;

// Installs the driver package with the given Plug-and-Play flag. Returns what the library's
// install returned (nonzero on success) and then sets `rebootNeeded` to 0 or 1; returns 0 and
// leaves `rebootNeeded` untouched on any failure.
BOOL InstallDriverPackage(const wchar_t* installFolder, DWORD plugAndPlay, DWORD* rebootNeeded) noexcept;

}  // namespace qm::driver
