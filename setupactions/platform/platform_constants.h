// Fixed values that several action bodies hand to the platform, each defined once here.
#pragma once

#include <windows.h>

namespace qm::platform {

// A fixed path buffer: MAX_PATH UTF-16 units, terminator included.
inline constexpr UINT kPathCapacity = MAX_PATH;

// Handles the actions open are never inherited, and the processes they start inherit none.
inline constexpr BOOL kNoInheritance = FALSE;

// HKLM "SOFTWARE\Quillmere" (ExePath, Reboot) and HKCU "Software\Quillmere" (LastUsedUserName and
// the Users subkeys), always in the 32-bit registry view although this library is 64-bit.
inline constexpr wchar_t kMachineProductKey[] = L"SOFTWARE\\Quillmere";
inline constexpr wchar_t kUserProductKey[] = L"Software\\Quillmere";
inline constexpr REGSAM kProductKeyView = KEY_WOW64_32KEY;
// RegOpenKeyExW's options: none (REG_OPTION_OPEN_LINK is the only one it knows).
inline constexpr DWORD kRegistryOpenOptions = 0;

}  // namespace qm::platform
