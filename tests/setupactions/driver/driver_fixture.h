// What the driver tests share: an install folder holding the vendor-library stand-in, its
// configuration and call log, the product's registry record in the test prefix, and watches
// on the loader imports of setupactions.dll.
#pragma once

#include <windows.h>
#include <msi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cbfsinst_format.h"
#include "fake_installer.h"
#include "import_seam.h"
#include "test_env.h"

namespace qmtest::driver {

namespace imp = qmtest::imp;
using Action = UINT(__stdcall*)(MSIHANDLE);

inline constexpr UINT kFailure = ERROR_INSTALL_FAILURE;
inline constexpr DWORD kModule1 = 0x00000001;
inline constexpr DWORD kModule2 = 0x00010000;

// Stand-in configuration lines for both modules installed at exactly their thresholds.
inline constexpr char kBothCurrent[] =
    "module1.installed=1\nmodule1.high=0x00030002\nmodule1.low=0x0077012C\n"
    "module2.installed=1\nmodule2.high=0x00030002\nmodule2.low=0x007500C5\n";
inline constexpr char kNotInstalled[] = "module1.installed=0\n";

// One line of the stand-in's call log: the entry point and its tab-separated key=value fields.
struct StandinCall {
  std::string entry;
  std::map<std::string, std::string> fields;
  std::string operator[](const std::string& key) const {
    auto found = fields.find(key);
    return found == fields.end() ? "<absent>" : found->second;
  }
};

// The log's fields are UTF-8, as the stand-in writes them.
using qmstandin::Utf8;

// A folder laid out as the product installs it: <root>\Bin\cbfsinst.dll, copied from one of
// the stand-in builds.
class InstallFolder {
 public:
  explicit InstallFolder(const std::filesystem::path& root, const wchar_t* standin = L"cbfsinst.dll");
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / L"Bin"; }
  std::wstring LibraryPath() const { return (bin() / L"cbfsinst.dll").wstring(); }
  std::wstring PackagePath() const { return (bin() / L"cbfs.cab").wstring(); }

  void Configure(const std::string& lines) const;    // replaces Bin\cbfsinst.ini
  std::map<std::string, std::string> State() const;  // Bin\cbfsinst.ini as read back
  std::vector<StandinCall> Calls() const;            // Bin\cbfsinst.log
  void ClearCalls() const;
  std::vector<DWORD> QueriedModules() const;
  bool IsLoaded() const { return GetModuleHandleW(LibraryPath().c_str()) != nullptr; }

 private:
  std::filesystem::path root_;
};

// HKLM "SOFTWARE\Quillmere" in the 32-bit view, as the test prefix's real registry holds it.
namespace record {
std::optional<DWORD> Reboot();  // the REG_DWORD "Reboot", nothing when absent
void SetReboot(DWORD value);
void SetRaw(DWORD type, const std::vector<BYTE>& data);
void DeleteReboot();
bool KeyExists();
// Where the 32-bit view lands for a 64-bit process: Software\Wow6432Node\Quillmere.
std::optional<DWORD> RebootSeenFromNativeView();
}  // namespace record

// Removes the product key for its lifetime and puts back the values it held.
class ProductKeyAbsent {
 public:
  ProductKeyAbsent();
  ~ProductKeyAbsent();

 private:
  struct Value {
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;
  };
  bool existed_ = false;
  std::vector<Value> saved_;
};

// The vendor library's own imports may come only from its folder and System32.
inline constexpr DWORD kVendorLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// What setupactions.dll loaded, freed and looked up from the watch's start on, as the seam
// recorded it (the fixture records the three imports for every test).
class LoaderWatch {
 public:
  explicit LoaderWatch(const qmtest::Seam& seam);
  std::vector<std::wstring> loads() const;
  std::vector<HMODULE> loaded() const;   // what each load returned
  std::vector<DWORD> loadFlags() const;  // with a null file handle each; otherwise ~0u
  std::vector<HMODULE> freed() const;
  std::vector<std::string> lookups() const;  // GetProcAddress names

 private:
  const qmtest::Seam& seam_;
  std::size_t loadsBefore_, freesBefore_, lookupsBefore_;
};

// The DLL under test behind a scripted installer, and a scratch folder; "Reboot" is removed
// before and after each test.
class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture();
  ~DriverFixture() override;

  Action Get(const char* name) const { return dll.Export<Action>(name); }
  UINT RunWith(const char* action, const std::wstring& property, const std::wstring& value);
  UINT Install(const std::wstring& folder, bool pnp = false);  // InstallDrivers(AsPnP)
  UINT TestDrivers(const std::wstring& appDir);
  UINT CheckRegistry();

  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  qmtest::FakeInstaller installer{seam};
  qmtest::ScopedTempDir scratch{L"qmdrv"};
};

// The same with one install folder holding the default stand-in, as APPDIR names it.
class DriverFolderFixture : public DriverFixture {
 protected:
  InstallFolder folder{scratch.path() / L"Quillmere"};
  std::wstring appDir = folder.root().wstring();
};

}  // namespace qmtest::driver
