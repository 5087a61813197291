// The seven custom actions. Each reads its input property, applies the "NO" marker where it
// has one, runs its body and turns the outcome into an installer result code.
#include <windows.h>
#include <msi.h>

#include "client/client_actions.h"
#include "driver/driver_actions.h"
#include "platform/installer_property.h"
#include "shell/shell_relaunch.h"
#include "shell/shell_shutdown.h"

namespace {

using qm::platform::IsNoMarker;
using qm::platform::kAppDir;
using qm::platform::kCustomActionData;
using qm::platform::ReadInstallerProperty;

constexpr UINT kSuccess = ERROR_SUCCESS;
constexpr UINT kFailure = ERROR_INSTALL_FAILURE;

// The shared body of the two install actions; they differ only in the Plug-and-Play flag.
UINT InstallDriversWith(MSIHANDLE install, DWORD plugAndPlay) {
  auto folder = ReadInstallerProperty(install, kCustomActionData);
  if (!folder) return kFailure;
  if (IsNoMarker(folder->c_str())) return kSuccess;
  return qm::driver::RunInstallAction(folder->c_str(), plugAndPlay) ? kSuccess : kFailure;
}

}  // namespace

extern "C" {

UINT __stdcall CheckQuillmereRegistry(MSIHANDLE install) {
  return qm::driver::RunCheckRegistry(install) ? kSuccess : kFailure;
}

UINT __stdcall InstallDrivers(MSIHANDLE install) { return InstallDriversWith(install, qm::driver::kPlugAndPlayOff); }

UINT __stdcall InstallDriversAsPnP(MSIHANDLE install) {
  return InstallDriversWith(install, qm::driver::kPlugAndPlayOn);
}

UINT __stdcall RestartExplorer(MSIHANDLE install) {
  auto data = ReadInstallerProperty(install, kCustomActionData);
  if (!data) return kFailure;
  // The restart's own outcome is not the installation's: once the data are read, this succeeds.
  if (IsNoMarker(data->c_str()) && nsRE::StopExplorer() != 0) (void)nsRE::StartExplorer();
  return kSuccess;
}

UINT __stdcall StartClient(MSIHANDLE install) {
  auto data = ReadInstallerProperty(install, kCustomActionData);
  if (!data) return kFailure;
  if (IsNoMarker(data->c_str())) qm::client::StartClient();
  return kSuccess;
}

UINT __stdcall StopClient(MSIHANDLE /*install: not used*/) {
  qm::client::StopClient();
  return kSuccess;
}

UINT __stdcall TestDrivers(MSIHANDLE install) {
  auto appDir = ReadInstallerProperty(install, kAppDir);
  if (!appDir) return kFailure;
  return qm::driver::RunTestDrivers(install, appDir->c_str()) ? kSuccess : kFailure;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
