#include "iat_hook.h"

#include <stdexcept>

#include "pe_image.h"

namespace qmtest {

std::string ImportRef::Describe() const {
  return name != nullptr ? std::string(name) : "#" + std::to_string(ordinal);
}

void** FindImportSlot(HMODULE module, const char* dll, const ImportRef& ref) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_DATA_DIRECTORY* dir = DataDirectory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (dir == nullptr || dir->VirtualAddress == 0) return nullptr;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir->VirtualAddress); desc->Name != 0; ++desc) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + desc->Name), dll) != 0) continue;
    // The lookup table keeps names and ordinals after binding; the address table does not.
    DWORD lookupRva = desc->OriginalFirstThunk != 0 ? desc->OriginalFirstThunk : desc->FirstThunk;
    auto* lookup = reinterpret_cast<IMAGE_THUNK_DATA*>(base + lookupRva);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; lookup->u1.AddressOfData != 0; ++lookup, ++slots) {
      bool match;
      if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
        match = ref.name == nullptr && IMAGE_ORDINAL(lookup->u1.Ordinal) == ref.ordinal;
      } else {
        auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
        match = ref.name != nullptr && lstrcmpA(reinterpret_cast<const char*>(byName->Name), ref.name) == 0;
      }
      if (match) return reinterpret_cast<void**>(&slots->u1.Function);
    }
  }
  return nullptr;
}

namespace {
void WriteSlot(void** slot, void* value) {
  DWORD oldProtect = 0;
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &oldProtect)) {
    throw std::runtime_error("VirtualProtect on an import slot failed");
  }
  *slot = value;
  VirtualProtect(slot, sizeof(void*), oldProtect, &oldProtect);
}
}  // namespace

IatPatch::IatPatch(HMODULE module, const char* dll, const ImportRef& ref, void* replacement)
    : slot_(FindImportSlot(module, dll, ref)), original_(nullptr) {
  if (slot_ == nullptr) {
    throw std::runtime_error(std::string("module does not import ") + dll + "!" + ref.Describe());
  }
  original_ = *slot_;
  WriteSlot(slot_, replacement);
}

IatPatch::~IatPatch() { WriteSlot(slot_, original_); }

}  // namespace qmtest
