// What the shipped DLLs' images carry. The installer binds the actions by name and msi.dll's
// property calls by ordinal: both tables are contract. Both DLLs: their version resources, no
// runtime start-up, the same code by ordinal as by name, and their symbols beside them (the
// PDB named by file name, or the split .debug file linked from the DLL).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pe_image.h"
#include "import_table.h"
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

// The property calls by ordinal, as msi.dll has always numbered them; the run mode by its name.
TEST(ExportSurface, SetupactionsImportsMsiPropertiesByOrdinals74And145AndTheRunModeByName) {
  qmtest::LoadedDll dll(L"setupactions.dll");
  std::vector<std::string> msi;
  for (const ImportEntry& e : qmtest::ListImports(dll.get())) {
    if (_stricmp(e.dll.c_str(), "msi.dll") == 0) msi.push_back(qmtest::NameOrOrdinal(e.name, e.ordinal));
  }
  std::sort(msi.begin(), msi.end());
  EXPECT_EQ(msi, (std::vector<std::string>{"#145", "#74", "MsiSetMode"}));
}

TEST(ExportSurface, SetupactionsImportsSystemLibrariesOnly) {
  qmtest::LoadedDll dll(L"setupactions.dll");
  const std::vector<std::string> allowed = {"MSI.DLL",      "KERNEL32.DLL", "USER32.DLL",
                                            "ADVAPI32.DLL", "SHELL32.DLL",  "SHLWAPI.DLL"};
  for (const std::string& name : qmtest::ImportedDlls(dll.get())) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
  }
}

// The import table lists what the actions do: a new import fails here until it is named with its
// reason in the import table of the tests.
TEST(ExportSurface, SetupactionsImportsExactlyItsOwnCalls) {
  qmtest::LoadedDll dll(L"setupactions.dll");
  qmtest::ExpectImportsExactly(dll.get());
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
    // The project's version with a build number of 0.
    const std::wstring version = std::wstring(L"" QM_PROJECT_VERSION) + L".0";
    EXPECT_EQ(text(L"ProductVersion"), version);
    EXPECT_EQ(text(L"FileVersion"), version);
  }
}

// The sections of a PE file on disk, by resolved name, with each section's raw bytes.
std::map<std::string, std::vector<char>> ReadSections(const std::filesystem::path& file) {
  const qmtest::PeFile pe(file);
  std::map<std::string, std::vector<char>> sections;
  for (const qmtest::PeFile::Section& section : pe.Sections()) sections[section.name] = pe.Contents(section);
  return sections;
}

// A C or C++ runtime DLL, by its upper-cased name: msvcrt.dll (which Microsoft documents as a
// component of Windows that applications must not use), the Universal CRT and its API sets, and
// the Visual C++ runtimes.
bool IsRuntimeDll(const std::string& name) {
  return name == "MSVCRT.DLL" || name == "UCRTBASE.DLL" || name.rfind("VCRUNTIME", 0) == 0 ||
         name.rfind("MSVCP", 0) == 0 || name.rfind("API-MS-WIN-CRT-", 0) == 0;
}

// No runtime of any kind, in either build. Nothing runs in the host's process at load but the
// DLL's own entry: no TLS directory (whose callbacks the loader would run on every thread), no
// constructor tables (a .CRT section, which only a runtime's start-up would run), and no import
// from a C runtime DLL.
TEST(ExportSurface, BothDllsCarryNoRuntime) {
  for (const wchar_t* file : {L"snapkeeper.dll", L"setupactions.dll"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    qmtest::LoadedDll dll(file);
    const IMAGE_DATA_DIRECTORY* tls = qmtest::DataDirectory(dll.get(), IMAGE_DIRECTORY_ENTRY_TLS);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->VirtualAddress, 0u);
    EXPECT_EQ(tls->Size, 0u);
    const auto sections = ReadSections(qmtest::BinDirectory() / file);
    EXPECT_EQ(sections.count(".tls"), 0u);
    EXPECT_EQ(sections.count(".CRT"), 0u);
    for (const std::string& name : qmtest::ImportedDlls(dll.get())) EXPECT_FALSE(IsRuntimeDll(name)) << name;
  }
}

// Each export resolves to the same code by its ordinal as by its name, and no ordinal past the
// last one resolves: a caller that binds either way cannot tell the two builds apart (lld-link
// counts the ordinals from 0 with an empty first slot, GNU ld from 1).
TEST(ExportSurface, EveryExportResolvesTheSameByOrdinalAsByName) {
  for (const wchar_t* file : {L"snapkeeper.dll", L"setupactions.dll"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    qmtest::LoadedDll dll(file);
    WORD last = 0;
    for (const ExportEntry& e : qmtest::ListExports(dll.get())) {
      SCOPED_TRACE(qmtest::ToString(e));
      const FARPROC byOrdinal = GetProcAddress(dll.get(), MAKEINTRESOURCEA(e.ordinal));
      ASSERT_NE(byOrdinal, nullptr);
      EXPECT_EQ(byOrdinal, GetProcAddress(dll.get(), e.name.c_str()));
      last = std::max(last, e.ordinal);
    }
    EXPECT_EQ(GetProcAddress(dll.get(), MAKEINTRESOURCEA(last + 1)), nullptr);
  }
}

#if defined(QM_MICROSOFT_ABI_DLLS)
// The Microsoft build's symbols sit in <dll name>.pdb beside the DLL, which names it in its debug
// directory by file name only (so the DLL does not depend on the build folder), with the GUID and
// age that the PDB itself carries.
struct CodeViewRecord {
  GUID guid;
  DWORD age;
  std::string pdbName;
};

std::vector<CodeViewRecord> CodeViewRecords(HMODULE module) {
  std::vector<CodeViewRecord> records;
  auto* base = reinterpret_cast<const BYTE*>(module);
  const IMAGE_DATA_DIRECTORY* dir = qmtest::DataDirectory(module, IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (dir == nullptr || dir->VirtualAddress == 0) return records;
  const auto* entry = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + dir->VirtualAddress);
  for (std::size_t i = 0; i < dir->Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i, ++entry) {
    if (entry->Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    const BYTE* data = base + entry->AddressOfRawData;
    if (std::memcmp(data, "RSDS", 4) != 0) continue;
    CodeViewRecord record;
    std::memcpy(&record.guid, data + 4, sizeof record.guid);
    std::memcpy(&record.age, data + 4 + sizeof(GUID), sizeof record.age);
    record.pdbName = reinterpret_cast<const char*>(data + 4 + sizeof(GUID) + sizeof(DWORD));
    records.push_back(record);
  }
  return records;
}

// The GUID and age in a PDB's information stream (stream 1 of the multi-stream file).
std::optional<std::pair<GUID, DWORD>> PdbIdentity(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr char kMagic[] =
      "Microsoft C/C++ MSF 7.00\r\n\x1a"
      "DS";
  if (bytes.size() < 56 || std::memcmp(bytes.data(), kMagic, sizeof kMagic - 1) != 0) return std::nullopt;
  auto u32 = [&](std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  };
  const std::uint32_t blockSize = u32(32);
  const std::uint32_t directoryBytes = u32(44);
  const std::uint32_t directoryMap = u32(52) * blockSize;
  // The stream directory, gathered from its blocks.
  std::vector<char> directory;
  for (std::uint32_t i = 0; i * blockSize < directoryBytes; ++i) {
    const std::size_t block = std::size_t{u32(directoryMap + 4 * i)} * blockSize;
    directory.insert(directory.end(), bytes.begin() + block, bytes.begin() + block + blockSize);
  }
  auto dir32 = [&](std::size_t index) {
    std::uint32_t value = 0;
    std::memcpy(&value, directory.data() + 4 * index, sizeof value);
    return value;
  };
  const std::uint32_t streams = dir32(0);
  if (streams < 2) return std::nullopt;
  // Stream 1's first block follows the sizes and stream 0's block list (none for a nil stream).
  constexpr std::uint32_t kNilStream = 0xFFFFFFFFu;
  const std::uint32_t stream0Bytes = dir32(1) == kNilStream ? 0 : dir32(1);
  const std::uint32_t stream0Blocks = (stream0Bytes + blockSize - 1) / blockSize;
  const std::size_t info = std::size_t{dir32(1 + streams + stream0Blocks)} * blockSize;
  GUID guid;
  std::memcpy(&guid, bytes.data() + info + 12, sizeof guid);
  return std::pair{guid, u32(info + 8)};
}

TEST(ExportSurface, ShippedDllsNameTheirPdbByFileName) {
  for (const wchar_t* file : {L"snapkeeper.dll", L"setupactions.dll"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    qmtest::LoadedDll dll(file);
    const auto records = CodeViewRecords(dll.get());
    ASSERT_EQ(records.size(), 1u);
    const std::string pdbName = std::filesystem::path(file).replace_extension(".pdb").string();
    EXPECT_EQ(records[0].pdbName, pdbName);
    const auto identity = PdbIdentity(qmtest::BinDirectory() / pdbName);
    ASSERT_TRUE(identity.has_value()) << pdbName;
    EXPECT_TRUE(IsEqualGUID(identity->first, records[0].guid));
    EXPECT_EQ(identity->second, records[0].age);
    for (const auto& [name, data] : ReadSections(qmtest::BinDirectory() / file)) {
      EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
    }
  }
}
#else
std::uint32_t Crc32(const std::vector<char>& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char byte : bytes) {
    crc ^= static_cast<std::uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Release DLLs ship without symbols; the symbols sit beside them in <dll>.debug, which the DLL
// names (and whose CRC it carries) in .gnu_debuglink, so a crash from the field can be read.
TEST(ExportSurface, ShippedDllsAreStrippedAndLinkedToTheirDebugFiles) {
#ifndef QM_SPLIT_DEBUG_FILES
  GTEST_SKIP() << "not a Release build with split debug files";
#endif
  for (const char* dll : {"snapkeeper.dll", "setupactions.dll"}) {
    SCOPED_TRACE(dll);
    const auto sections = ReadSections(qmtest::BinDirectory() / dll);
    for (const auto& [name, data] : sections) EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
    const auto link = sections.find(".gnu_debuglink");
    ASSERT_NE(link, sections.end());
    const std::string debugFile = std::string(dll) + ".debug";
    ASSERT_GE(link->second.size(), debugFile.size() + 1 + 4);
    EXPECT_EQ(std::string(link->second.data()), debugFile);
    // The CRC follows the name, its terminator and padding to a multiple of four.
    const std::size_t crcOffset = (debugFile.size() + 1 + 3) / 4 * 4;
    std::uint32_t linkedCrc = 0;
    std::memcpy(&linkedCrc, link->second.data() + crcOffset, sizeof linkedCrc);
    std::ifstream in(qmtest::BinDirectory() / debugFile, std::ios::binary);
    const std::vector<char> debug((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(debug.empty()) << debugFile;
    EXPECT_EQ(linkedCrc, Crc32(debug));
    EXPECT_TRUE(ReadSections(qmtest::BinDirectory() / debugFile).count(".debug_info")) << debugFile;
  }
}

#endif

}  // namespace
