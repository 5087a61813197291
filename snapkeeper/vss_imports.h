// The VSS requester interface as this library uses it: the platform's interface layouts, and the
// two VSSAPI.DLL routines under our own C names (see vss_imports.def and CMakeLists.txt for what
// they bind to).
#pragma once

#include <windows.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

extern "C" {

// Creates the requester object and stores one reference to it in *components.
__declspec(dllimport) HRESULT WINAPI SnapkeeperCreateVssBackupComponents(IVssBackupComponents** components);

// Frees the strings that the VSS library allocated inside *properties (not the record itself).
__declspec(dllimport) void WINAPI SnapkeeperFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties);
}
