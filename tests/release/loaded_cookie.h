// The stack cookie of a loaded Microsoft-ABI DLL, found as the loader finds it: through the load
// configuration, whose SecurityCookie the loader relocated with the image.
#pragma once

#include <windows.h>

#include "load_config.h"
#include "pe_image.h"

namespace qmtest::release {

// Null for a DLL without a load configuration or without a cookie in it.
inline ULONGLONG* LoadedCookie(HMODULE module) {
  const IMAGE_DATA_DIRECTORY* entry = DataDirectory(module, IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG);
  if (entry == nullptr || entry->VirtualAddress == 0) return nullptr;
  const auto* config = reinterpret_cast<const qm::pe::LoadConfigDirectory64*>(reinterpret_cast<const BYTE*>(module) +
                                                                              entry->VirtualAddress);
  return reinterpret_cast<ULONGLONG*>(config->SecurityCookie);
}

}  // namespace qmtest::release
