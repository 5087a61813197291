#include "platform/installer_property.h"

#include <msiquery.h>

namespace qm::platform {

namespace {
// The size query hands the installer a buffer it must not write: capacity 0.
constexpr wchar_t kSizeQueryBuffer[] = L"";
}  // namespace

std::optional<PropertyText> ReadInstallerProperty(MSIHANDLE install, const wchar_t* name) noexcept {
  DWORD capacity = 0;
  UINT result = ::MsiGetPropertyW(install, name, const_cast<LPWSTR>(kSizeQueryBuffer), &capacity);
  if (result == ERROR_SUCCESS) return PropertyText{};
  if (result != ERROR_MORE_DATA) return std::nullopt;

  // The reported length leaves out the terminator. No third call: a value that grew in
  // between fails the second call with ERROR_MORE_DATA, and the read fails.
  DWORD withTerminator = capacity + 1;
  // Not zero-filled: the installer writes the text and its terminator, and the last unit is
  // set below, so the text ends inside its storage whatever the installer wrote.
  auto storage = HeapArray<wchar_t>::AllocateForOverwrite(withTerminator);
  if (!storage) return std::nullopt;
  result = ::MsiGetPropertyW(install, name, storage.get(), &withTerminator);
  if (result != ERROR_SUCCESS) return std::nullopt;
  storage[storage.size() - 1] = L'\0';
  return PropertyText{std::move(storage)};
}

bool SetInstallerProperty(MSIHANDLE install, const wchar_t* name, const wchar_t* value) noexcept {
  return ::MsiSetPropertyW(install, name, value) == ERROR_SUCCESS;
}

bool IsNoMarker(const wchar_t* text) noexcept { return text[0] == L'N' && text[1] == L'O' && text[2] == L'\0'; }

}  // namespace qm::platform
