// The parts of the PE format that mingw-w64's winnt.h leaves out, as Microsoft's PE format
// documentation gives them: the whole 64-bit load configuration directory (winnt.h stops at
// SEHandlerCount), its Control Flow Guard flags, the x64 default stack cookie and the extended
// DLL characteristics of the debug directory. The Microsoft-ABI DLLs' own directory is written
// field by field in this order (microsoft_abi_support.cpp), and the tests read it back through
// this layout.
#pragma once

#include <windows.h>

#include <cstddef>

namespace qm::pe {

// IMAGE_LOAD_CONFIG_DIRECTORY64 up to the last table that lld-link fills at /guard:cf (the
// long-jump targets). The loader reads only the first Size bytes and takes later fields as zero.
struct LoadConfigDirectory64 {
  DWORD Size;
  DWORD TimeDateStamp;
  WORD MajorVersion;
  WORD MinorVersion;
  DWORD GlobalFlagsClear;
  DWORD GlobalFlagsSet;
  DWORD CriticalSectionDefaultTimeout;
  ULONGLONG DeCommitFreeBlockThreshold;
  ULONGLONG DeCommitTotalFreeThreshold;
  ULONGLONG LockPrefixTable;
  ULONGLONG MaximumAllocationSize;
  ULONGLONG VirtualMemoryThreshold;
  ULONGLONG ProcessAffinityMask;
  DWORD ProcessHeapFlags;
  WORD CSDVersion;
  WORD DependentLoadFlags;
  ULONGLONG EditList;
  ULONGLONG SecurityCookie;  // the VA of the cookie that the loader replaces
  ULONGLONG SEHandlerTable;  // x86 only
  ULONGLONG SEHandlerCount;
  ULONGLONG GuardCFCheckFunctionPointer;     // the VA of the check routine's pointer
  ULONGLONG GuardCFDispatchFunctionPointer;  // the VA of the dispatch routine's pointer
  ULONGLONG GuardCFFunctionTable;            // the VA of the sorted RVAs of valid call targets
  ULONGLONG GuardCFFunctionCount;
  DWORD GuardFlags;
  WORD CodeIntegrityFlags;
  WORD CodeIntegrityCatalog;
  DWORD CodeIntegrityCatalogOffset;
  DWORD CodeIntegrityReserved;
  ULONGLONG GuardAddressTakenIatEntryTable;
  ULONGLONG GuardAddressTakenIatEntryCount;
  ULONGLONG GuardLongJumpTargetTable;
  ULONGLONG GuardLongJumpTargetCount;
};

// The offsets the documentation gives.
static_assert(offsetof(LoadConfigDirectory64, SecurityCookie) == 0x58);
static_assert(offsetof(LoadConfigDirectory64, GuardCFCheckFunctionPointer) == 0x70);
static_assert(offsetof(LoadConfigDirectory64, GuardFlags) == 0x90);
static_assert(offsetof(LoadConfigDirectory64, GuardAddressTakenIatEntryTable) == 0xA0);
inline constexpr DWORD kLoadConfigSize = 0xC0;
static_assert(sizeof(LoadConfigDirectory64) == kLoadConfigSize);

// GuardFlags: the code checks its indirect calls, and the function table is present; the top
// four bits give the bytes of flags after each 4-byte RVA of the table.
inline constexpr DWORD kGuardCfInstrumented = 0x00000100;
inline constexpr DWORD kGuardCfFunctionTablePresent = 0x00000400;
inline constexpr DWORD kGuardCfFunctionTableSizeMask = 0xF0000000;
inline constexpr int kGuardCfFunctionTableSizeShift = 28;

// The x64 compiler's default cookie: the value the loader looks for and replaces at load.
inline constexpr ULONGLONG kDefaultSecurityCookie = 0x00002B992DDFA232;

// The debug directory entry that holds the extended DLL characteristics, and its CET flag: the
// image is compatible with hardware-enforced shadow stacks.
inline constexpr DWORD kDebugTypeExDllCharacteristics = 20;
inline constexpr DWORD kDllCharacteristicsExCetCompat = 0x01;

}  // namespace qm::pe
