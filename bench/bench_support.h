// What every benchmark program shares: the performance-counter clock, the median of a set of
// rounds, and the machine-readable `RATIO <name> <value> <goal>` line that bench/run_all.sh
// collects.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qmbench {

// The performance counter's raw ticks and their rate.
inline LONGLONG Ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

inline LONGLONG TicksPerSecond() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return frequency;
}

// The counter read as seconds and as microseconds since an arbitrary start.
inline double Seconds() { return static_cast<double>(Ticks()) / static_cast<double>(TicksPerSecond()); }
inline double Microseconds() { return static_cast<double>(Ticks()) * 1e6 / static_cast<double>(TicksPerSecond()); }

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One `RATIO <name> <value> <goal>` line, each number with the given count of decimals.
inline void PrintRatio(const char* name, double value, double goal, int valueDecimals = 2, int goalDecimals = 1) {
  std::printf("RATIO %s %.*f %.*f\n", name, valueDecimals, value, goalDecimals, goal);
}

}  // namespace qmbench
