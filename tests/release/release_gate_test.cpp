// The binary checks of a Windows release gate (Microsoft's SDL analyser and its kind), read from
// each DLL as it lies on disk, and its stack cookie as the loader leaves it. The address-space
// rules hold for both builds. The load configuration's protections (Control Flow Guard, stack
// cookies) and the CET flag hold for the Microsoft-ABI DLLs, which ship: GNU ld writes no load
// configuration. (The no-runtime rules of both builds: ExportSurface.BothDllsCarryNoRuntime.)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "load_config.h"
#include "loaded_cookie.h"
#include "pe_image.h"
#include "test_env.h"

namespace {

using qmtest::PeFile;

constexpr const wchar_t* kShippedDlls[] = {L"snapkeeper.dll", L"setupactions.dll"};

// A high-entropy image base lies above the first 4 GB.
constexpr ULONGLONG kFourGigabytes = 0x100000000;

PeFile ReadDll(const wchar_t* file) { return PeFile(qmtest::BinDirectory() / file); }

bool Has(DWORD characteristics, DWORD flags) { return (characteristics & flags) == flags; }

TEST(ReleaseGate, AddressSpaceRules) {
  for (const wchar_t* file : kShippedDlls) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    const PeFile pe = ReadDll(file);
    EXPECT_GE(pe.ImageBase(), kFourGigabytes);
    const WORD characteristics = pe.Headers().OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(Has(characteristics, IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE));
    EXPECT_TRUE(Has(characteristics, IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA));
    EXPECT_TRUE(Has(characteristics, IMAGE_DLLCHARACTERISTICS_NX_COMPAT));
    // Not fixed at its base: the loader may put it anywhere (the mingw-w64 build's code holds no
    // absolute address, so GNU ld writes no relocation table at all).
    EXPECT_FALSE(Has(pe.Headers().FileHeader.Characteristics, IMAGE_FILE_RELOCS_STRIPPED));
    for (const PeFile::Section& section : pe.Sections()) {
      const DWORD flags = section.header.Characteristics;
      EXPECT_FALSE(Has(flags, IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE))
          << section.name << " writable and executable";
      EXPECT_FALSE(Has(flags, IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_SHARED)) << section.name << " writable and shared";
    }
  }
}

#if defined(QM_MICROSOFT_ABI_DLLS)

bool IsCode(const PeFile::Section* section) {
  return section != nullptr && Has(section->header.Characteristics, IMAGE_SCN_MEM_EXECUTE);
}

bool IsReadOnlyData(const PeFile::Section* section) {
  return section != nullptr && (section->header.Characteristics & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE)) == 0;
}

bool IsWritableData(const PeFile::Section* section) {
  return section != nullptr &&
         (section->header.Characteristics & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE)) == IMAGE_SCN_MEM_WRITE;
}

// The load configuration as the file holds it, when its directory entry and its own Size both
// give the documented layout's size.
std::optional<qm::pe::LoadConfigDirectory64> LoadConfig(const PeFile& pe) {
  const IMAGE_DATA_DIRECTORY& entry = pe.Directory(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG);
  EXPECT_EQ(entry.Size, qm::pe::kLoadConfigSize) << "the directory entry's size";
  if (entry.VirtualAddress == 0) return std::nullopt;
  const auto config = pe.Read<qm::pe::LoadConfigDirectory64>(entry.VirtualAddress);
  if (config) {
    EXPECT_EQ(config->Size, qm::pe::kLoadConfigSize) << "the directory's own Size";
  }
  return config;
}

// Where each export's code lies (the loaded module's addresses, as a caller resolves them).
std::vector<DWORD> ExportRvas(const wchar_t* file) {
  qmtest::LoadedDll dll(file);
  std::vector<DWORD> rvas;
  for (const qmtest::ExportEntry& entry : qmtest::ListExports(dll.get())) {
    const auto address = reinterpret_cast<ULONG_PTR>(GetProcAddress(dll.get(), entry.name.c_str()));
    rvas.push_back(static_cast<DWORD>(address - reinterpret_cast<ULONG_PTR>(dll.get())));
  }
  return rvas;
}

// Every indirect call goes through the guard's check, and the function table lists the valid
// targets: the installer and the backup client reach the exports through pointers, and so does
// the loader the entry point, so a process that enforces the guard needs them listed.
TEST(ReleaseGate, ControlFlowGuard) {
  for (const wchar_t* file : kShippedDlls) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    const PeFile pe = ReadDll(file);
    EXPECT_TRUE(Has(pe.Headers().OptionalHeader.DllCharacteristics, IMAGE_DLLCHARACTERISTICS_GUARD_CF));
    const auto config = LoadConfig(pe);
    ASSERT_TRUE(config.has_value()) << "no load configuration directory";
    EXPECT_TRUE(Has(config->GuardFlags, qm::pe::kGuardCfInstrumented | qm::pe::kGuardCfFunctionTablePresent))
        << std::hex << config->GuardFlags;

    // The check and the dispatch routine: pointers in read-only data, each naming code.
    for (const ULONGLONG pointer : {config->GuardCFCheckFunctionPointer, config->GuardCFDispatchFunctionPointer}) {
      SCOPED_TRACE(testing::Message() << "guard pointer at 0x" << std::hex << pointer);
      const DWORD rva = pe.RvaOf(pointer);
      ASSERT_NE(rva, 0u);
      EXPECT_TRUE(IsReadOnlyData(pe.SectionAt(rva)));
      const auto routine = pe.Read<ULONGLONG>(rva);
      ASSERT_TRUE(routine.has_value());
      EXPECT_TRUE(IsCode(pe.SectionAt(pe.RvaOf(*routine))));
    }

    // The function table: ascending RVAs of code, each followed by the flag bytes GuardFlags gives.
    const DWORD stride = sizeof(DWORD) + ((config->GuardFlags & qm::pe::kGuardCfFunctionTableSizeMask) >>
                                          qm::pe::kGuardCfFunctionTableSizeShift);
    const DWORD table = pe.RvaOf(config->GuardCFFunctionTable);
    ASSERT_NE(table, 0u);
    ASSERT_GT(config->GuardCFFunctionCount, 0u);
    EXPECT_TRUE(IsReadOnlyData(pe.SectionAt(table)));
    std::vector<DWORD> targets;
    for (ULONGLONG i = 0; i < config->GuardCFFunctionCount; ++i) {
      const auto target = pe.Read<DWORD>(static_cast<DWORD>(table + i * stride));
      ASSERT_TRUE(target.has_value()) << "entry " << i;
      EXPECT_TRUE(IsCode(pe.SectionAt(*target))) << "entry " << i << ": 0x" << std::hex << *target;
      targets.push_back(*target);
    }
    EXPECT_EQ(std::adjacent_find(targets.begin(), targets.end(), [](DWORD a, DWORD b) { return a >= b; }),
              targets.end())
        << "not in ascending order";
    auto listed = [&](DWORD rva) { return std::binary_search(targets.begin(), targets.end(), rva); };
    EXPECT_TRUE(listed(pe.Headers().OptionalHeader.AddressOfEntryPoint)) << "the entry point";
    for (const DWORD rva : ExportRvas(file)) EXPECT_TRUE(listed(rva)) << "the export at 0x" << std::hex << rva;
  }
}

// The functions that set up a stack cookie, as the compiler's /GS prologue does: the cookie read
// RIP-relative into a register (mov r64, [rip+disp32]), then XORed with RSP (xor r64, rsp).
int CookieSetUps(const PeFile& pe, DWORD cookie) {
  constexpr unsigned char kRexW = 0x48, kRexR = 0x04, kRexB = 0x01;
  constexpr unsigned char kMovLoad = 0x8B, kXorStore = 0x31;
  constexpr unsigned char kModRmRipRelative = 0x05, kModRmRipMask = 0xC7;
  constexpr unsigned char kModRmRegisterFromRsp = 0xE0, kModRmRegisterMask = 0xF8;
  constexpr std::size_t kLoadLength = 7;
  int setUps = 0;
  for (const PeFile::Section& section : pe.Sections()) {
    if (!IsCode(&section)) continue;
    const std::vector<char> raw = pe.Contents(section);
    const auto* code = reinterpret_cast<const unsigned char*>(raw.data());
    for (std::size_t i = 0; i + kLoadLength + 3 <= raw.size(); ++i) {
      const unsigned char rex = code[i];
      if ((rex & ~kRexR) != kRexW || code[i + 1] != kMovLoad || (code[i + 2] & kModRmRipMask) != kModRmRipRelative) {
        continue;
      }
      std::int32_t displacement;
      std::memcpy(&displacement, code + i + 3, sizeof displacement);
      if (section.header.VirtualAddress + i + kLoadLength + displacement != cookie) continue;
      const int loaded = ((code[i + 2] >> 3) & 7) | ((rex & kRexR) << 1);
      const unsigned char* next = code + i + kLoadLength;
      const int xored = (next[2] & 7) | ((next[0] & kRexB) << 3);
      if ((next[0] & ~kRexB) == kRexW && next[1] == kXorStore &&
          (next[2] & kModRmRegisterMask) == kModRmRegisterFromRsp && xored == loaded) {
        ++setUps;
      }
    }
  }
  return setUps;
}

bool FileHolds(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

// Compiled with /GS (functions set up cookies), the load configuration names the cookie, which
// the file holds at the compiler's default for the loader to replace, and the cookie is
// initialised: the analyser credits that only to a function named __security_init_cookie in the
// PDB.
TEST(ReleaseGate, StackCookies) {
  for (const wchar_t* file : kShippedDlls) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    const PeFile pe = ReadDll(file);
    const auto config = LoadConfig(pe);
    ASSERT_TRUE(config.has_value()) << "no load configuration directory";
    const DWORD cookie = pe.RvaOf(config->SecurityCookie);
    ASSERT_NE(cookie, 0u) << "the load configuration names no cookie";
    EXPECT_TRUE(IsWritableData(pe.SectionAt(cookie)));
    const auto value = pe.Read<ULONGLONG>(cookie);
    ASSERT_TRUE(value.has_value()) << "the cookie lies in zero-filled storage";
    EXPECT_EQ(*value, qm::pe::kDefaultSecurityCookie);
    const int setUps = CookieSetUps(pe, cookie);
    EXPECT_GT(setUps, 0);
    RecordProperty(qmtest::Narrow(std::filesystem::path(file).stem().wstring()) + "_functions_with_a_cookie", setUps);
    const std::filesystem::path pdb = qmtest::BinDirectory() / std::filesystem::path(file).replace_extension(".pdb");
    EXPECT_TRUE(FileHolds(pdb, "__security_init_cookie")) << pdb;
    EXPECT_TRUE(FileHolds(pdb, "__security_check_cookie")) << pdb;
  }
}

// Compatible with CET shadow stacks: the extended DLL characteristics in the debug directory.
TEST(ReleaseGate, CetShadowStackCompatible) {
  for (const wchar_t* file : kShippedDlls) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    const PeFile pe = ReadDll(file);
    const IMAGE_DATA_DIRECTORY& debug = pe.Directory(IMAGE_DIRECTORY_ENTRY_DEBUG);
    std::optional<DWORD> extended;
    for (DWORD offset = 0; offset + sizeof(IMAGE_DEBUG_DIRECTORY) <= debug.Size;
         offset += sizeof(IMAGE_DEBUG_DIRECTORY)) {
      const auto entry = pe.Read<IMAGE_DEBUG_DIRECTORY>(debug.VirtualAddress + offset);
      ASSERT_TRUE(entry.has_value());
      if (entry->Type == qm::pe::kDebugTypeExDllCharacteristics) extended = pe.Read<DWORD>(entry->AddressOfRawData);
    }
    ASSERT_TRUE(extended.has_value()) << "no extended DLL characteristics";
    EXPECT_TRUE(Has(*extended, qm::pe::kDllCharacteristicsExCetCompat)) << std::hex << *extended;
  }
}

using qmtest::release::LoadedCookie;

// The loader replaces the default at every load (Windows does, and Wine 8 too), so a caller's
// process holds a cookie of its own that an attacker cannot read off the file.
TEST(ReleaseCookie, TheLoaderReplacesTheDefaultAtEveryLoad) {
  for (const wchar_t* file : kShippedDlls) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    std::vector<ULONGLONG> cookies;
    for (int load = 0; load < 2; ++load) {
      ASSERT_EQ(GetModuleHandleW(file), nullptr) << "held in this process already: no fresh load";
      qmtest::LoadedDll dll(file);
      const ULONGLONG* cookie = LoadedCookie(dll.get());
      ASSERT_NE(cookie, nullptr) << "no cookie in the load configuration";
      cookies.push_back(*cookie);
    }
    for (const ULONGLONG cookie : cookies) {
      EXPECT_NE(cookie, qm::pe::kDefaultSecurityCookie);
      EXPECT_NE(cookie, 0u);
    }
    EXPECT_NE(cookies[0], cookies[1]) << "the same cookie at two loads";
  }
}

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// Where a loader left the default, the DLL's own entry point chooses a cookie before DllMain
// runs: a new one each time, with the top 16 bits zero as the loader's are. One that the loader
// replaced is left as it is.
TEST(ReleaseCookie, TheEntryPointChoosesACookieWhereTheLoaderLeftTheDefault) {
  for (const wchar_t* file : kShippedDlls) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(file)));
    qmtest::LoadedDll dll(file);
    ULONGLONG* cookie = LoadedCookie(dll.get());
    ASSERT_NE(cookie, nullptr) << "no cookie in the load configuration";
    const auto* base = reinterpret_cast<const BYTE*>(dll.get());
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto entry = reinterpret_cast<EntryPoint>(base + nt->OptionalHeader.AddressOfEntryPoint);

    const ULONGLONG replaced = *cookie;
    ASSERT_TRUE(entry(dll.get(), DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(*cookie, replaced);

    constexpr int kLoads = 2;
    std::vector<ULONGLONG> chosen;
    for (int load = 0; load < kLoads; ++load) {
      *cookie = qm::pe::kDefaultSecurityCookie;
      ASSERT_TRUE(entry(dll.get(), DLL_PROCESS_ATTACH, nullptr));
      EXPECT_NE(*cookie, qm::pe::kDefaultSecurityCookie);
      EXPECT_EQ(*cookie >> 48, 0u) << std::hex << *cookie;
      chosen.push_back(*cookie);
    }
    EXPECT_NE(chosen[0], chosen[1]);
  }
}

// A stack buffer overrun ends the caller's process at once: the check of the changed cookie
// returns nowhere and runs no handler of the caller's (cookie_overwrite.cpp plays the overrun in
// snapkeeper.dll's Prepare; its exit code says how it ended).
TEST(ReleaseCookie, AChangedCookieEndsTheProcessAtOnce) {
  constexpr DWORD kStartMs = 10000;
  constexpr DWORD kEndMs = 10000;
  const std::wstring program = (qmtest::BinDirectory() / L"cookie_overwrite.exe").wstring();
  qmtest::ReadyChild child(L"\"" + program + L"\"", nullptr, kStartMs);
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.WaitForExit(kEndMs));
  EXPECT_EQ(child.ExitCode(), static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN)) << std::hex << child.ExitCode();
}

#endif  // QM_MICROSOFT_ABI_DLLS

}  // namespace
