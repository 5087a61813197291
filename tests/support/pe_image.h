// Reading a loaded module's export and import tables, as the loader sees them, and a PE file as
// it lies on disk.
#pragma once

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <optional>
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

// A 64-bit PE file read from disk: its headers, its sections by resolved name (long names live in
// the COFF string table, as "/<offset>") and the bytes at a relative virtual address.
class PeFile {
 public:
  struct Section {
    std::string name;
    IMAGE_SECTION_HEADER header;
  };

  // Throws when the file cannot be read or is not a 64-bit PE image.
  explicit PeFile(const std::filesystem::path& file);

  const IMAGE_NT_HEADERS64& Headers() const { return nt_; }
  ULONGLONG ImageBase() const { return nt_.OptionalHeader.ImageBase; }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const { return nt_.OptionalHeader.DataDirectory[index]; }
  const std::vector<Section>& Sections() const { return sections_; }
  // The section whose virtual range holds the RVA, or null.
  const Section* SectionAt(DWORD rva) const;
  // The section's bytes as the file holds them (up to its virtual size).
  std::vector<char> Contents(const Section& section) const;
  // The `size` bytes at the RVA when the file holds them all (not in a zero-filled tail), else null.
  const char* At(DWORD rva, std::size_t size) const;
  template <typename T>
  std::optional<T> Read(DWORD rva) const {
    const char* bytes = At(rva, sizeof(T));
    if (bytes == nullptr) return std::nullopt;
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  // The RVA of a virtual address inside the image (0 for one outside it).
  DWORD RvaOf(ULONGLONG va) const;

 private:
  std::vector<char> bytes_;
  IMAGE_NT_HEADERS64 nt_{};
  std::vector<Section> sections_;
};

}  // namespace qmtest
