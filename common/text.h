// Routines on NUL-terminated UTF-16 text for both libraries, so that neither imports the C
// runtime's (wcslen, wcschr, wcspbrk, wmemcpy). Plain loops: the shipped code is compiled so that
// no compiler turns them back into C runtime calls (GCC without loop-pattern distribution;
// clang-cl's own memcpy calls reach the DLL's own memcpy).
#pragma once

#include <cstddef>

namespace qm::text {

// The units before the terminator.
inline std::size_t Length(const wchar_t* text) noexcept {
  std::size_t length = 0;
  while (text[length] != L'\0') ++length;
  return length;
}

inline bool Contains(const wchar_t* text, wchar_t unit) noexcept {
  for (; *text != L'\0'; ++text) {
    if (*text == unit) return true;
  }
  return false;
}

// True when the text holds any unit of `units` (a NUL-terminated set).
inline bool ContainsAnyOf(const wchar_t* text, const wchar_t* units) noexcept {
  for (; *units != L'\0'; ++units) {
    if (Contains(text, *units)) return true;
  }
  return false;
}

// Copies `count` units, terminators included; the two runs do not overlap.
inline void CopyUnits(wchar_t* destination, const wchar_t* source, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) destination[i] = source[i];
}

}  // namespace qm::text
