// The installer binds the actions by name and msi.dll by ordinal: both tables are contract.
#include <gtest/gtest.h>

#include <algorithm>

#include "pe_image.h"
#include "test_env.h"

namespace {

using qmtest::ExportEntry;
using qmtest::ImportEntry;

TEST(ExportSurface, SetupactionsExportsExactlyTheSevenActionsByName) {
  qmtest::LoadedDll dll(L"setupactions.dll");
  std::vector<std::string> names;
  for (const ExportEntry& e : qmtest::ListExports(dll.get())) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"CheckQuillmereRegistry", "InstallDrivers", "InstallDriversAsPnP",
                                             "RestartExplorer", "StartClient", "StopClient", "TestDrivers"}));
}

TEST(ExportSurface, SetupactionsImportsMsiByOrdinals74And145Only) {
  qmtest::LoadedDll dll(L"setupactions.dll");
  std::vector<ImportEntry> msi;
  for (const ImportEntry& e : qmtest::ListImports(dll.get())) {
    if (_stricmp(e.dll.c_str(), "msi.dll") == 0) msi.push_back(e);
  }
  ASSERT_EQ(msi.size(), 2u);
  EXPECT_EQ(msi[0].name, "");
  EXPECT_EQ(msi[0].ordinal, 74);
  EXPECT_EQ(msi[1].name, "");
  EXPECT_EQ(msi[1].ordinal, 145);
}

TEST(ExportSurface, SetupactionsImportsSystemLibrariesOnly) {
  qmtest::LoadedDll dll(L"setupactions.dll");
  const std::vector<std::string> allowed = {"MSI.DLL",    "KERNEL32.DLL", "USER32.DLL", "ADVAPI32.DLL",
                                            "SHELL32.DLL", "SHLWAPI.DLL",  "MSVCRT.DLL"};
  for (const std::string& name : qmtest::ImportedDlls(dll.get())) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
  }
}

}  // namespace
