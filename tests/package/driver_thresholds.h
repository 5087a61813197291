// What setupactions asks of the vendor library and how it judges the answers, stated once for
// the lifecycle run's report and checks (setupactions/driver/vendor_library.cpp is the
// product's own statement of them).
#pragma once

#include <windows.h>

#include "cbfsinst_format.h"

namespace qmtest::package {

inline constexpr wchar_t kDriverProduct[] = L"QuillmereDRV";
inline constexpr DWORD kDriverModuleSet = 0x00030001;
inline constexpr DWORD kRebootNeededBit = 0x00000001;  // in InstallW's result word

struct DriverThreshold {
  DWORD module;
  DWORD high;
  DWORD low;
};

// Queried in this order; an installed module older than its threshold is outdated.
inline constexpr DriverThreshold kDriverThresholds[] = {
    {qmstandin::kModuleBits[0], 0x00030002, 0x0077012C},  // 3.2.119.300
    {qmstandin::kModuleBits[1], 0x00030002, 0x007500C5},  // 3.2.117.197
};

// High word first, each word unsigned.
constexpr bool IsOlder(DWORD high, DWORD low, const DriverThreshold& threshold) {
  return high < threshold.high || (high == threshold.high && low < threshold.low);
}

}  // namespace qmtest::package
