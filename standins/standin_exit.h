// How a stand-in or test child that cannot go on ends: with step * 0x10000 + error, the step it
// could not take (numbered in its header comment, from 1) and the error the platform gave for it
// (GetLastError, or the Win32 code that names the cause), so that the test which started it can
// tell a child that died at start-up from one that never started and say where and why.
#pragma once

#include <windows.h>

namespace qmstandin {

inline constexpr DWORD kFailedStepUnit = 0x10000;
// Steps run from 1 to this; a larger quotient is some other code (an exception's, say).
inline constexpr DWORD kLastFailedStep = 0xFF;

constexpr UINT FailedStepExitCode(DWORD step, DWORD error) {
  return static_cast<UINT>(step * kFailedStepUnit + error % kFailedStepUnit);
}
constexpr DWORD FailedStepOf(DWORD exitCode) { return exitCode / kFailedStepUnit; }
constexpr DWORD FailedStepErrorOf(DWORD exitCode) { return exitCode % kFailedStepUnit; }

}  // namespace qmstandin
