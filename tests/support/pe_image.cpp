#include "pe_image.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qmtest {

const IMAGE_DATA_DIRECTORY* DataDirectory(HMODULE module, int index) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return nullptr;
  if (static_cast<DWORD>(index) >= nt->OptionalHeader.NumberOfRvaAndSizes) return nullptr;
  return &nt->OptionalHeader.DataDirectory[index];
}

std::vector<ExportEntry> ListExports(HMODULE module) {
  std::vector<ExportEntry> result;
  auto* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_DATA_DIRECTORY* dir = DataDirectory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (dir == nullptr || dir->VirtualAddress == 0) return result;
  auto* exp = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir->VirtualAddress);
  auto* functions = reinterpret_cast<DWORD*>(base + exp->AddressOfFunctions);
  auto* names = reinterpret_cast<DWORD*>(base + exp->AddressOfNames);
  auto* nameOrdinals = reinterpret_cast<WORD*>(base + exp->AddressOfNameOrdinals);
  for (DWORD i = 0; i < exp->NumberOfFunctions; ++i) {
    if (functions[i] == 0) continue;
    ExportEntry entry{"", static_cast<WORD>(exp->Base + i)};
    for (DWORD n = 0; n < exp->NumberOfNames; ++n) {
      if (nameOrdinals[n] == i) entry.name = reinterpret_cast<const char*>(base + names[n]);
    }
    result.push_back(entry);
  }
  std::sort(result.begin(), result.end(), [](auto& a, auto& b) { return a.ordinal < b.ordinal; });
  return result;
}

std::vector<ImportEntry> ListImports(HMODULE module) {
  std::vector<ImportEntry> result;
  auto* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_DATA_DIRECTORY* dir = DataDirectory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (dir == nullptr || dir->VirtualAddress == 0) return result;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir->VirtualAddress); desc->Name != 0; ++desc) {
    std::string dll = reinterpret_cast<const char*>(base + desc->Name);
    DWORD lookupRva = desc->OriginalFirstThunk != 0 ? desc->OriginalFirstThunk : desc->FirstThunk;
    for (auto* lookup = reinterpret_cast<IMAGE_THUNK_DATA*>(base + lookupRva); lookup->u1.AddressOfData != 0;
         ++lookup) {
      if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
        result.push_back({dll, "", static_cast<WORD>(IMAGE_ORDINAL(lookup->u1.Ordinal))});
      } else {
        auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
        result.push_back({dll, reinterpret_cast<const char*>(byName->Name), 0});
      }
    }
  }
  return result;
}

std::string ToString(const ExportEntry& entry) {
  return (entry.name.empty() ? std::string("(no name)") : entry.name) + "@" + std::to_string(entry.ordinal);
}

std::string ToString(const ImportEntry& entry) { return entry.dll + "!" + NameOrOrdinal(entry.name, entry.ordinal); }

std::string NameOrOrdinal(const std::string& name, WORD ordinal) {
  if (!name.empty()) return name;
  std::string text = std::to_string(ordinal);
  text.insert(text.begin(), '#');
  return text;
}

std::vector<std::string> ImportedDlls(HMODULE module) {
  std::vector<std::string> result;
  for (const ImportEntry& entry : ListImports(module)) {
    std::string upper = entry.dll;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (std::find(result.begin(), result.end(), upper) == result.end()) result.push_back(upper);
  }
  return result;
}

PeFile::PeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  IMAGE_DOS_HEADER dos{};
  if (bytes_.size() < sizeof dos) throw std::runtime_error("not a PE file: " + file.string());
  std::memcpy(&dos, bytes_.data(), sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || static_cast<std::size_t>(dos.e_lfanew) + sizeof nt_ > bytes_.size()) {
    throw std::runtime_error("not a PE file: " + file.string());
  }
  std::memcpy(&nt_, bytes_.data() + dos.e_lfanew, sizeof nt_);
  if (nt_.Signature != IMAGE_NT_SIGNATURE || nt_.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    throw std::runtime_error("not a 64-bit PE image: " + file.string());
  }
  const IMAGE_FILE_HEADER& header = nt_.FileHeader;
  const std::size_t first = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + header.SizeOfOptionalHeader;
  const std::size_t strings = header.PointerToSymbolTable + header.NumberOfSymbols * IMAGE_SIZEOF_SYMBOL;
  for (WORD i = 0; i < header.NumberOfSections; ++i) {
    Section section{};
    std::memcpy(&section.header, bytes_.data() + first + i * sizeof(IMAGE_SECTION_HEADER), sizeof section.header);
    const char* name = reinterpret_cast<const char*>(section.header.Name);
    section.name.assign(name, strnlen(name, IMAGE_SIZEOF_SHORT_NAME));
    if (section.name[0] == '/' && header.PointerToSymbolTable != 0) {
      section.name = bytes_.data() + strings + std::stoul(section.name.substr(1));
    }
    sections_.push_back(section);
  }
}

const PeFile::Section* PeFile::SectionAt(DWORD rva) const {
  for (const Section& section : sections_) {
    const DWORD start = section.header.VirtualAddress;
    if (rva >= start && rva - start < std::max(section.header.Misc.VirtualSize, section.header.SizeOfRawData)) {
      return &section;
    }
  }
  return nullptr;
}

std::vector<char> PeFile::Contents(const Section& section) const {
  const char* data = bytes_.data() + section.header.PointerToRawData;
  return std::vector<char>(data, data + std::min(section.header.SizeOfRawData, section.header.Misc.VirtualSize));
}

const char* PeFile::At(DWORD rva, std::size_t size) const {
  const Section* section = SectionAt(rva);
  if (section == nullptr) return nullptr;
  const DWORD offset = rva - section->header.VirtualAddress;
  if (offset + size > section->header.SizeOfRawData) return nullptr;
  return bytes_.data() + section->header.PointerToRawData + offset;
}

DWORD PeFile::RvaOf(ULONGLONG va) const {
  if (va < ImageBase() || va - ImageBase() >= nt_.OptionalHeader.SizeOfImage) return 0;
  return static_cast<DWORD>(va - ImageBase());
}

}  // namespace qmtest
