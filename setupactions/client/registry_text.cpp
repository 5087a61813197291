#include "client/registry_text.h"

#include <algorithm>

namespace qm::client {

namespace {
constexpr DWORD kRegistryTextBytes = 260;
constexpr std::size_t kRegistryTextUnits = kRegistryTextBytes / sizeof(wchar_t);
}  // namespace

HeapArray<wchar_t> ReadRegistryText(HKEY key, const wchar_t* valueName) noexcept {
  auto text = HeapArray<wchar_t>::Allocate(kRegistryTextUnits);
  if (!text) return {};
  DWORD size = kRegistryTextBytes;
  // The type is not asked for: whatever is stored is taken as UTF-16 text.
  if (::RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(text.get()), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  const std::size_t units = std::min<std::size_t>(size / sizeof(wchar_t), kRegistryTextUnits);
  wchar_t* const end = text.get() + units;
  if (std::find(text.get(), end, L'\0') == end) {
    // Without a terminator in the data: one must fit behind them, else the text is too long.
    if (units == kRegistryTextUnits) return {};
    *end = L'\0';
  }
  return text;
}

}  // namespace qm::client
