// The sample package (package/quillmere_sample.wxs) as the lifecycle run and the package table
// check expect it: its versions, where it installs, the registry values and properties it uses,
// and its CustomAction table.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>

namespace qmtest::package {

inline constexpr wchar_t kProductName[] = L"Quillmere Sample";
// Built by package/CMakeLists.txt into <build>\package as QuillmereSample-<version>.msi.
inline constexpr wchar_t kFirstVersion[] = L"1.0.0";
inline constexpr wchar_t kSecondVersion[] = L"1.1.0";
inline constexpr wchar_t kThirdVersion[] = L"1.2.0";
inline constexpr const wchar_t* kVersions[] = {kFirstVersion, kSecondVersion, kThirdVersion};
inline std::wstring PackageFileName(const wchar_t* version) {
  return std::wstring(L"QuillmereSample-") + version + L".msi";
}

// APPDIR (ProgramFiles64Folder\Quillmere\) as the package resolves it, and what lies in it.
inline constexpr wchar_t kAppDir[] = L"C:\\Program Files\\Quillmere\\";
inline constexpr wchar_t kClientProgram[] = L"QuillmereClient.exe";
inline constexpr wchar_t kBinFolder[] = L"Bin\\";
inline constexpr wchar_t kVendorLibrary[] = L"Bin\\cbfsinst.dll";
inline constexpr wchar_t kDriverPackage[] = L"Bin\\cbfs.cab";

// HKLM\SOFTWARE\Quillmere in the 32-bit view holds ExePath and "Reboot"; the same path under
// HKCU holds the client's per-user values.
inline constexpr wchar_t kQuillmereKey[] = L"SOFTWARE\\Quillmere";
inline constexpr wchar_t kExePathValue[] = L"ExePath";
inline constexpr wchar_t kRebootValue[] = L"Reboot";
inline constexpr wchar_t kLastUserValue[] = L"LastUsedUserName";
inline constexpr wchar_t kUsersKey[] = L"Users";
inline constexpr wchar_t kCacheNameValue[] = L"CacheName";

inline constexpr wchar_t kInstallDriverProperty[] = L"INSTALLDRIVER";
inline constexpr wchar_t kRebootProperty[] = L"REBOOT";
inline constexpr wchar_t kAppDirProperty[] = L"APPDIR";
inline constexpr wchar_t kRemoveProperty[] = L"REMOVE";
inline constexpr wchar_t kRemoveAll[] = L"ALL";
inline constexpr wchar_t kNoMarker[] = L"NO";
inline constexpr wchar_t kForceReboot[] = L"force";

inline constexpr wchar_t kTestDrivers[] = L"TestDrivers";
inline constexpr wchar_t kStopClient[] = L"StopClient";
inline constexpr wchar_t kInstallDrivers[] = L"InstallDrivers";
inline constexpr wchar_t kInstallDriversAsPnP[] = L"InstallDriversAsPnP";
inline constexpr wchar_t kRestartExplorer[] = L"RestartExplorer";
inline constexpr wchar_t kStartClient[] = L"StartClient";
inline constexpr wchar_t kCheckQuillmereRegistry[] = L"CheckQuillmereRegistry";
inline constexpr wchar_t kActionsBinary[] = L"SetupActionsDll";

// msidbCustomActionType bits.
inline constexpr int kBaseTypeMask = 0x3F;
inline constexpr int kDllInBinary = 1;
inline constexpr int kPropertyFromText = 51;
inline constexpr int kInScript = 0x400;  // deferred
inline constexpr int kNoImpersonate = 0x800;
inline constexpr int kTerminalServerAware = 0x4000;

enum class ActionKind { kPropertySetter, kImmediate, kDeferred };

struct SampleAction {
  const wchar_t* name;
  int type;
  const wchar_t* source;  // the Binary row, or the property that a type-51 action sets
  const wchar_t* target;  // the export, or the formatted text that a type-51 action sets
  const wchar_t* reads;   // the property that an immediate action of the DLL reads, or nullptr
};

// The CustomAction table, in the package's order. wixl marks the immediate DLL actions and the
// property setters 0x800 too, a bit that only deferred actions may carry; the package build takes
// it off them (types 1 and 51) and adds 0x4000 to RestartExplorer and StartClient, so that on a
// multi-session host they run impersonated like on a single-session one.
inline constexpr SampleAction kSampleActions[] = {
    {kTestDrivers, kDllInBinary, kActionsBinary, kTestDrivers, kAppDirProperty},
    {L"SetDriverFolderForNewInstall", kPropertyFromText, kInstallDriverProperty, L"[APPDIR]", nullptr},
    {L"SetInstallDriversData", kPropertyFromText, kInstallDrivers, L"[INSTALLDRIVER]", nullptr},
    {L"SetInstallDriversAsPnPData", kPropertyFromText, kInstallDriversAsPnP, L"[INSTALLDRIVER]", nullptr},
    {L"SetRestartExplorerData", kPropertyFromText, kRestartExplorer, kNoMarker, nullptr},
    {L"SetStartClientData", kPropertyFromText, kStartClient, kNoMarker, nullptr},
    {kStopClient, kDllInBinary, kActionsBinary, kStopClient, nullptr},
    {kInstallDrivers, kDllInBinary | kInScript | kNoImpersonate, kActionsBinary, kInstallDrivers, nullptr},
    {kInstallDriversAsPnP, kDllInBinary | kInScript | kNoImpersonate, kActionsBinary, kInstallDriversAsPnP, nullptr},
    {kRestartExplorer, kDllInBinary | kInScript | kTerminalServerAware, kActionsBinary, kRestartExplorer, nullptr},
    {kStartClient, kDllInBinary | kInScript | kTerminalServerAware, kActionsBinary, kStartClient, nullptr},
    {kCheckQuillmereRegistry, kDllInBinary, kActionsBinary, kCheckQuillmereRegistry, nullptr},
};

constexpr ActionKind KindOf(const SampleAction& action) {
  if ((action.type & kBaseTypeMask) == kPropertyFromText) return ActionKind::kPropertySetter;
  return (action.type & kInScript) != 0 ? ActionKind::kDeferred : ActionKind::kImmediate;
}

inline const SampleAction* FindAction(const wchar_t* name) {
  for (const SampleAction& action : kSampleActions) {
    if (std::wcscmp(action.name, name) == 0) return &action;
  }
  return nullptr;
}

}  // namespace qmtest::package
