#include "platform/full_path.h"

namespace qm::platform {

namespace {

constexpr wchar_t kSeparator = L'\\';
constexpr wchar_t kDriveColon = L':';

bool IsDriveLetter(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// A run of one or more characters up to the next separator or the end; where it stops.
const wchar_t* SkipComponent(const wchar_t* text) noexcept {
  const wchar_t* end = text;
  while (*end != L'\0' && *end != kSeparator) ++end;
  return end == text ? nullptr : end;
}

}  // namespace

bool IsLocalDrivePath(const wchar_t* path) noexcept {
  return IsDriveLetter(path[0]) && path[1] == kDriveColon && path[2] == kSeparator;
}

bool IsFullyQualifiedPath(const wchar_t* path) noexcept {
  if (IsDriveLetter(path[0]) && path[1] == kDriveColon) return path[2] == kSeparator;
  if (path[0] != kSeparator || path[1] != kSeparator) return false;
  const wchar_t* afterServer = SkipComponent(path + 2);
  if (afterServer == nullptr || *afterServer != kSeparator) return false;
  return SkipComponent(afterServer + 1) != nullptr;
}

}  // namespace qm::platform
