#include "import_slot.h"

#include "pe_image.h"

namespace qmtest {

std::string ImportRef::Describe() const { return NameOrOrdinal(name != nullptr ? name : "", ordinal); }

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

}  // namespace qmtest
