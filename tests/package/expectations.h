// Expected effects that several lifecycle steps share, each judged from one run's observation.
#pragma once

#include <windows.h>

#include <string>

#include "observation.h"
#include "report.h"

namespace qmtest::package {

void ExpectExitCode(Checks& checks, const RunObservation& run, DWORD code);
void ExpectResult(Checks& checks, const RunObservation& run, const wchar_t* action, DWORD result);
void ExpectNotRun(Checks& checks, const RunObservation& run, const wchar_t* action);
void ExpectProperty(Checks& checks, const RunObservation& run, const wchar_t* name, const std::wstring& value);
void ExpectReboot(Checks& checks, const RunObservation& run, DWORD value);
void ExpectVersions(Checks& checks, const RunObservation& run, const std::wstring& what, const std::wstring& versions);
void ExpectExePath(Checks& checks, const RunObservation& run);

// The library loaded from the install folder's Bin answered `probes` status queries and took one
// install with this Plug-and-Play flag, answering this result word.
void ExpectDriverInstalled(Checks& checks, const RunObservation& run, int probes, DWORD plugAndPlay, DWORD resultWord);
// It answered `probes` status queries, all "current", and took no install.
void ExpectDriverCurrent(Checks& checks, const RunObservation& run, int probes);

// The shell that ran before the run ended on the close request, `restarts` shells were started
// one after the other (each but the last ended again), the last one runs now, and the marker was
// written. Returns the shell that runs now.
DWORD ExpectShellRestarted(Checks& checks, const RunObservation& run, DWORD oldShell, int restarts);
void ExpectShellUntouched(Checks& checks, const RunObservation& run, DWORD shell);

void ExpectClientStopped(Checks& checks, const RunObservation& run);
void ExpectLaunched(Checks& checks, const RunObservation& run);
void ExpectNothingLaunched(Checks& checks, const RunObservation& run, const std::wstring& what);

// The full path of something in the install folder, as the actions and stand-ins name it.
std::wstring InAppDir(const wchar_t* leaf);

}  // namespace qmtest::package
