#include "driver/driver_actions.h"

#include "driver/vendor_library.h"
#include "platform/installer_property.h"
#include "platform/installer_run_mode.h"
#include "platform/platform_constants.h"
#include "win_owners.h"

namespace qm::driver {
namespace {

using qm::platform::ReadInstallerProperty;
using qm::platform::SetInstallerProperty;

// The reboot record, under the machine product key in the 32-bit view.
using qm::platform::kMachineProductKey;
constexpr wchar_t kRebootValue[] = L"Reboot";
constexpr DWORD kCreateOptions = REG_OPTION_NON_VOLATILE;
constexpr REGSAM kRecordAccess = KEY_ALL_ACCESS | qm::platform::kProductKeyView;
constexpr REGSAM kReadAccess = KEY_QUERY_VALUE | qm::platform::kProductKeyView;
constexpr DWORD kRebootRecorded = 1;
constexpr DWORD kNoRebootRecorded = 0;

constexpr wchar_t kInstallDriverProperty[] = L"INSTALLDRIVER";
constexpr wchar_t kRebootProperty[] = L"REBOOT";
constexpr wchar_t kForceReboot[] = L"force";
constexpr wchar_t kNoMarker[] = L"NO";

// The record as the install actions write it: a 4-byte REG_DWORD. Anything else (another
// type, another size, a value that cannot be read) is not a record of ours and counts as "no
// reboot recorded", the same as a missing value: it neither fails the installation nor
// forces a reboot on a guess.
DWORD ReadRebootRecord(HKEY key) noexcept {
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof(data);
  const LSTATUS read = ::RegQueryValueExW(key, kRebootValue, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (read != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) return kNoRebootRecorded;
  return data;
}

}  // namespace

bool RunInstallAction(const wchar_t* installFolder, DWORD plugAndPlay) noexcept {
  const DriverStatus status = QueryDriverStatus(installFolder);
  if (IsFailure(status)) return false;  // the registry stays as it was

  DWORD rebootNeeded = 0;
  bool succeeded = true;
  if (NeedsInstall(status) && InstallDriverPackage(installFolder, plugAndPlay, &rebootNeeded) == FALSE) {
    succeeded = false;  // still recorded below, as "no reboot"
  }

  UniqueKey key;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMachineProductKey, 0, nullptr, kCreateOptions, kRecordAccess, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
    return false;  // a driver that was installed stays installed
  }
  const DWORD record = rebootNeeded != 0 ? kRebootRecorded : kNoRebootRecorded;
  // A record that did not reach the registry would lose the reboot need: that fails the action.
  if (::RegSetValueExW(key.get(), kRebootValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&record), sizeof(record)) !=
      ERROR_SUCCESS) {
    return false;
  }
  return succeeded;
}

bool RunTestDrivers(MSIHANDLE install, const wchar_t* appDir) noexcept {
  const DriverStatus status = QueryDriverStatus(appDir);
  if (IsFailure(status)) return false;
  if (!NeedsInstall(status)) return true;
  // The folder text exactly as read, so the install actions get it unchanged.
  return SetInstallerProperty(install, kInstallDriverProperty, appDir);
}

bool RunCheckRegistry(MSIHANDLE install) noexcept {
  DWORD reboot = kNoRebootRecorded;
  UniqueKey key;
  const LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineProductKey, qm::platform::kRegistryOpenOptions,
                                         kReadAccess, key.put());
  if (opened == ERROR_SUCCESS) {
    reboot = ReadRebootRecord(key.get());
  } else if (opened != ERROR_FILE_NOT_FOUND) {
    return false;  // a key we may not read says nothing about the reboot: no property
  }
  if (reboot == kNoRebootRecorded) return SetInstallerProperty(install, kInstallDriverProperty, kNoMarker);
  // An action's Force would override an administrator's REBOOT=ReallySuppress or Suppress from
  // the command line (and restart a silent install unasked): any REBOOT already set stands.
  const auto current = ReadInstallerProperty(install, kRebootProperty);
  if (!current) return false;
  if (current->c_str()[0] == L'\0' && !SetInstallerProperty(install, kRebootProperty, kForceReboot)) return false;
  // Whatever REBOOT says, the installer must learn that the new driver waits for a restart: with
  // the restart suppressed (msiexec /norestart) it then ends with 3010 instead of 0, and a
  // management agent that installed silently can schedule the restart itself.
  return qm::platform::RequestRestartAtEnd(install);
}

}  // namespace qm::driver
