// The installer binds the actions by name and msi.dll by ordinal: both tables are contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// Both DLLs carry a version resource that names them and the product's version.
TEST(ExportSurface, BothDllsCarryTheirVersionResource) {
  struct Row {
    const wchar_t* file;
    std::wstring description;
  };
  const Row rows[] = {{L"setupactions.dll", L"Quillmere installer custom actions"},
                      {L"snapkeeper.dll", L"Quillmere volume snapshot library"}};
  for (const Row& row : rows) {
    const std::wstring path = (qmtest::BinDirectory() / row.file).wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << testing::PrintToString(std::wstring(row.file));
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    auto text = [&](const wchar_t* name) {
      wchar_t* value = nullptr;
      UINT length = 0;
      const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
      return VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) && value != nullptr
                 ? std::wstring(value)
                 : std::wstring(L"(none)");
    };
    EXPECT_EQ(text(L"FileDescription"), row.description);
    EXPECT_EQ(text(L"OriginalFilename"), row.file);
    EXPECT_EQ(text(L"ProductName"), L"Quillmere");
    EXPECT_EQ(text(L"ProductVersion"), L"1.0.0.0");
    EXPECT_EQ(text(L"FileVersion"), L"1.0.0.0");
  }
}

}  // namespace
