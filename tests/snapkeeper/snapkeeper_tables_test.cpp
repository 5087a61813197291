// snapkeeper.dll's export and import tables. The backup client binds the four functions by name
// and Windows binds VSSAPI.DLL's routines by the decorated name and ordinal 6: both tables are
// contract, and nothing else may be imported.
#include <gtest/gtest.h>

#include <algorithm>

#include "pe_image.h"
#include "import_table.h"
#include "test_env.h"

namespace {

using qmtest::ImportEntry;

constexpr char kCreateDecorated[] = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";
constexpr WORD kFreePropertiesOrdinal = 6;

TEST(SnapkeeperExportSurface, ExactlyFourExportsWithFixedOrdinals) {
  qmtest::LoadedDll dll(L"snapkeeper.dll");
  EXPECT_EQ(qmtest::ListExports(dll.get()), (std::vector<qmtest::ExportEntry>{
                                                {"DestroySnapshot", 1},
                                                {"GetVolumeRoot", 2},
                                                {"NewSnapshot", 3},
                                                {"Prepare", 4},
                                            }));
}

TEST(SnapkeeperExportSurface, VssapiGivesOnlyTheDecoratedCreateAndOrdinalSix) {
  qmtest::LoadedDll dll(L"snapkeeper.dll");
  std::vector<ImportEntry> vss;
  for (const ImportEntry& e : qmtest::ListImports(dll.get())) {
    if (_stricmp(e.dll.c_str(), "VSSAPI.DLL") == 0) vss.push_back(e);
  }
  std::sort(vss.begin(), vss.end(), [](const ImportEntry& a, const ImportEntry& b) { return a.name < b.name; });
  ASSERT_EQ(vss.size(), 2u);
  EXPECT_EQ(vss[0].name, "");
  EXPECT_EQ(vss[0].ordinal, kFreePropertiesOrdinal);
  EXPECT_EQ(vss[1].name, kCreateDecorated);
}

TEST(SnapkeeperExportSurface, ImportsSystemLibrariesOnlyAndNeverInitialisesCom) {
  qmtest::LoadedDll dll(L"snapkeeper.dll");
  const std::vector<std::string> allowed = {"VSSAPI.DLL", "KERNEL32.DLL"};
  for (const std::string& name : qmtest::ImportedDlls(dll.get())) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
  }
  for (const ImportEntry& e : qmtest::ListImports(dll.get())) {
    EXPECT_EQ(e.name.rfind("CoInitialize", 0), std::string::npos) << qmtest::ToString(e);
    EXPECT_EQ(e.name.rfind("OleInitialize", 0), std::string::npos) << qmtest::ToString(e);
    // It loads nothing and starts nothing at run time.
    EXPECT_EQ(e.name.rfind("LoadLibrary", 0), std::string::npos) << qmtest::ToString(e);
    EXPECT_EQ(e.name.rfind("CreateProcess", 0), std::string::npos) << qmtest::ToString(e);
    EXPECT_EQ(e.name.rfind("CreateThread", 0), std::string::npos) << qmtest::ToString(e);
  }
}

// The import table lists what the library does: a new import fails here until it is named with
// its reason in the import table of the tests.
TEST(SnapkeeperExportSurface, ImportsExactlyItsOwnCalls) {
  qmtest::LoadedDll dll(L"snapkeeper.dll");
  qmtest::ExpectImportsExactly(dll.get());
}

}  // namespace
