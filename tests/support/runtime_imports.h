// The imports that the mingw-w64 C runtime's own DLL start-up brings into every DLL it links,
// whatever the DLL's code calls. Each is named with the part of the start-up that needs it; the
// import-table tests accept these and, beyond them, only the calls the product code makes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qmtest {

struct NamedImport {
  const char* dll;   // as the import table writes it
  const char* name;  // null for an import by ordinal
  WORD ordinal;
  const char* why;
};

// The start-up's imports; the product code calls none of them.
const std::vector<NamedImport>& RuntimeStartupImports();

// "KERNEL32.DLL!Sleep", "MSI.DLL!#74": the DLL name upper-cased, as import keys are compared.
std::string ImportKey(const std::string& dll, const std::string& name, WORD ordinal);

// The module's imports, each as its key, sorted.
std::vector<std::string> ImportKeys(HMODULE module);

// The keys of `imports`, sorted.
std::vector<std::string> KeysOf(const std::vector<NamedImport>& imports);

// The module imports exactly `productCalls` and the runtime's start-up imports, and nothing of a
// thread runtime or exception machinery; a failure names what is missing and what is new.
void ExpectImportsExactly(HMODULE module, const std::vector<NamedImport>& productCalls);

}  // namespace qmtest
