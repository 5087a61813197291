// Reading the product's short registry strings: at most 129 characters in 260 bytes.
#pragma once

#include <windows.h>

#include "platform/platform_constants.h"
#include "heap_owners.h"

namespace qm::client {

// Every product key is read in the 32-bit view, although this library is 64-bit.
inline constexpr REGSAM kProductKeyAccess = KEY_READ | platform::kProductKeyView;

// The value as terminated text in 260 bytes of its own, or empty when the value is missing,
// does not fit (ERROR_MORE_DATA), or fills all 260 bytes without a terminator. The text ends
// at its first null or at the end of the data returned; nothing past the buffer is read.
HeapArray<wchar_t> ReadRegistryText(HKEY key, const wchar_t* valueName) noexcept;

}  // namespace qm::client
