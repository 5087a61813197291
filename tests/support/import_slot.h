// Where a loaded DLL's import address table keeps the address of one imported function: the
// import seam (import_seam.h) writes its trampolines there, so the DLL's code stays exactly what
// ships.
#pragma once

#include <windows.h>

#include <string>

namespace qmtest {

// Which import: by name, or by ordinal for DLLs that bind that way (msi.dll, VSSAPI.DLL).
struct ImportRef {
  ImportRef(const char* importName) : name(importName) {}    // NOLINT: implicit on purpose
  ImportRef(WORD importOrdinal) : ordinal(importOrdinal) {}  // NOLINT
  const char* name = nullptr;
  WORD ordinal = 0;
  std::string Describe() const;
};

// Address of the IAT slot through which `module` calls `dll`!`ref`; null when there is none.
void** FindImportSlot(HMODULE module, const char* dll, const ImportRef& ref);

}  // namespace qmtest
