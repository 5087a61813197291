// Reading a loaded module's export and import tables, as the loader sees them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qmtest {

const IMAGE_DATA_DIRECTORY* DataDirectory(HMODULE module, int index);

struct ExportEntry {
  std::string name;  // empty for an export by ordinal only
  WORD ordinal;
  bool operator==(const ExportEntry&) const = default;
};

// An imported function: by name (ordinal 0) or by ordinal (name empty).
struct ImportEntry {
  std::string dll;  // as written in the import table
  std::string name;
  WORD ordinal;
  bool operator==(const ImportEntry&) const = default;
};

std::vector<ExportEntry> ListExports(HMODULE module);
std::vector<ImportEntry> ListImports(HMODULE module);

// "name@ordinal" or "dll!name" / "dll!#ordinal", for readable failure messages.
std::string ToString(const ExportEntry& entry);
std::string ToString(const ImportEntry& entry);
// An import's name, or "#" and its ordinal for one imported by ordinal only (empty name).
std::string NameOrOrdinal(const std::string& name, WORD ordinal);

// The names of the DLLs a module imports from, upper-cased, in table order.
std::vector<std::string> ImportedDlls(HMODULE module);

}  // namespace qmtest
