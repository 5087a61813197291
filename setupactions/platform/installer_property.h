// Installer property access shared by every action: the two-call read, the write and the
// "NO" marker test.
#pragma once

#include <windows.h>
#include <msi.h>

#include <optional>

#include "heap_owners.h"

namespace qm::platform {

inline constexpr wchar_t kCustomActionData[] = L"CustomActionData";
inline constexpr wchar_t kAppDir[] = L"APPDIR";

// A property value read from the installer, owned by the action that read it.
class PropertyText {
 public:
  PropertyText() noexcept = default;  // the empty text
  explicit PropertyText(HeapArray<wchar_t> storage) noexcept : storage_(std::move(storage)) {}

  const wchar_t* c_str() const noexcept { return storage_ ? storage_.get() : L""; }

 private:
  HeapArray<wchar_t> storage_;
};

// The value's text, or nothing when the installer refuses the read, the value grew between
// the size query and the read, or no storage could be had. Every caller then returns 1603.
std::optional<PropertyText> ReadInstallerProperty(MSIHANDLE install, const wchar_t* name) noexcept;

// True when the installer accepted the write.
bool SetInstallerProperty(MSIHANDLE install, const wchar_t* name, const wchar_t* value) noexcept;

// Exactly 'N', 'O', terminator; case-sensitive, no trimming, never reads past a terminator.
bool IsNoMarker(const wchar_t* text) noexcept;

}  // namespace qm::platform
