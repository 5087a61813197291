#include "driver/vendor_library.h"

#include <shlwapi.h>
#include <strsafe.h>

#include "platform/full_path.h"
#include "platform/platform_constants.h"
#include "win_owners.h"

namespace qm::driver {
namespace {

// One fixed path buffer per joined path.
using qm::platform::kPathCapacity;

constexpr wchar_t kLibraryLeaf[] = L"Bin\\cbfsinst.dll";
constexpr wchar_t kPackageLeaf[] = L"Bin\\cbfs.cab";
constexpr char kStatusEntryPoint[] = "GetModuleStatusW";
constexpr char kInstallEntryPoint[] = "InstallW";
constexpr wchar_t kProductName[] = L"QuillmereDRV";
constexpr DWORD kModuleSetToInstall = 0x00030001;
constexpr DWORD kRebootNeededBit = 0x00000001;
// The vendor library's own imports come from its folder and System32 only: inside an elevated
// action the standard search order would also take them from msiexec's folder, the current
// directory and PATH.
constexpr DWORD kVendorLibrarySearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// The vendor's entry points, as we call them. All values are 32-bit; the text is UTF-16.
using GetModuleStatusFn = BOOL(WINAPI*)(const wchar_t* product, DWORD module, BOOL* installed, DWORD* versionHigh,
                                        DWORD* versionLow);
using InstallFn = BOOL(WINAPI*)(const wchar_t* packagePath, const wchar_t* product, DWORD plugAndPlay, DWORD modules,
                                DWORD* resultWord);

struct ModuleThreshold {
  DWORD module;
  DWORD high;
  DWORD low;
};

// Queried in this order; the second only when the first is installed and current.
constexpr ModuleThreshold kModules[] = {
    {0x00000001, 0x00030002, 0x0077012C},  // 3.2.119.300
    {0x00010000, 0x00030002, 0x007500C5},  // 3.2.117.197
};

// High word first, each word unsigned: the same as comparing high * 2^32 + low.
constexpr bool IsOlder(DWORD high, DWORD low, const ModuleThreshold& threshold) noexcept {
  return high < threshold.high || (high == threshold.high && low < threshold.low);
}

// Joins `leaf` under the folder. False, and nothing to load, when the result would not fit the
// buffer: PathCombineW reports that with a null result, and it expects a folder that fits.
// Only a local drive folder is joined. A relative one would be resolved against the current
// directory or looked for along the DLL search path, so a library planted there could run
// inside the elevated installer; the install actions run as LocalSystem, and from a UNC folder
// they would load code over the network, with the machine's credentials, from a share that they
// cannot trust. The driver is installed from the product's own local folder.
bool JoinUnderFolder(const wchar_t* folder, const wchar_t* leaf, wchar_t (&joined)[kPathCapacity]) noexcept {
  // The header's own bounded length, so no C runtime routine is linked or imported for it.
  if (FAILED(::StringCchLengthW(folder, kPathCapacity, nullptr))) return false;
  if (!platform::IsLocalDrivePath(folder)) return false;
  return ::PathCombineW(joined, folder, leaf) != nullptr;
}

UniqueLibrary LoadVendorLibrary(const wchar_t* libraryPath) noexcept {
  return UniqueLibrary{::LoadLibraryExW(libraryPath, nullptr, kVendorLibrarySearch)};
}

}  // namespace

DriverStatus QueryDriverStatus(const wchar_t* installFolder) noexcept {
  wchar_t libraryPath[kPathCapacity];
  if (!JoinUnderFolder(installFolder, kLibraryLeaf, libraryPath)) return DriverStatus::LibraryNotLoaded;

  UniqueLibrary library = LoadVendorLibrary(libraryPath);
  if (!library) return DriverStatus::LibraryNotLoaded;

  // A library without the entry point cannot answer, which is a failed query.
  const auto getModuleStatus = reinterpret_cast<GetModuleStatusFn>(::GetProcAddress(library.get(), kStatusEntryPoint));
  if (getModuleStatus == nullptr) return DriverStatus::QueryFailed;

  // Written by the library on success; neither preset nor read after a failed query.
  BOOL installed;
  DWORD versionHigh;
  DWORD versionLow;
  for (const ModuleThreshold& threshold : kModules) {
    if (getModuleStatus(kProductName, threshold.module, &installed, &versionHigh, &versionLow) == FALSE) {
      return DriverStatus::QueryFailed;
    }
    if (installed == FALSE) return DriverStatus::NotInstalled;
    if (IsOlder(versionHigh, versionLow, threshold)) return DriverStatus::Outdated;
  }
  return DriverStatus::Current;
}

BOOL InstallDriverPackage(const wchar_t* installFolder, DWORD plugAndPlay, DWORD* rebootNeeded) noexcept {
  wchar_t packagePath[kPathCapacity];
  wchar_t libraryPath[kPathCapacity];
  if (!JoinUnderFolder(installFolder, kPackageLeaf, packagePath) ||
      !JoinUnderFolder(installFolder, kLibraryLeaf, libraryPath)) {
    return FALSE;
  }

  UniqueLibrary library = LoadVendorLibrary(libraryPath);
  if (!library) return FALSE;

  const auto install = reinterpret_cast<InstallFn>(::GetProcAddress(library.get(), kInstallEntryPoint));
  if (install == nullptr) return FALSE;

  DWORD resultWord;  // read only after a successful install
  const BOOL installed = install(packagePath, kProductName, plugAndPlay, kModuleSetToInstall, &resultWord);
  if (installed != FALSE) *rebootNeeded = (resultWord & kRebootNeededBit) != 0 ? 1 : 0;
  return installed;
}

}  // namespace qm::driver
