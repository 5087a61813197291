// The VSS requester interface as this library uses it: the platform's interface layouts, and the
// two VSSAPI.DLL routines under our own C names (see vss_imports.def for what they bind to).
// Windows exports the requester's creation only under its Microsoft-decorated name, which the
// SDK headers hide behind an inline of the same plain name; our name is bound to the decorated
// import by the toolchain's own means: an assembler label for GCC, an alternate name for the
// Microsoft linker.
#pragma once

#include <windows.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

// The decorated x64 name, as VSSAPI.DLL exports it (and vss_imports.def declares it).
#define QM_VSS_CREATE_DECORATED "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z"
#define QM_VSS_CREATE_DECORATED_IMPORT "__imp_" QM_VSS_CREATE_DECORATED

extern "C" {

// Creates the requester object and stores one reference to it in *components.
#if defined(_MSC_VER)
#pragma comment(linker, "/alternatename:__imp_SnapkeeperCreateVssBackupComponents=" QM_VSS_CREATE_DECORATED_IMPORT)
__declspec(dllimport) HRESULT WINAPI SnapkeeperCreateVssBackupComponents(IVssBackupComponents** components);
#else
__declspec(dllimport) HRESULT WINAPI SnapkeeperCreateVssBackupComponents(IVssBackupComponents** components) __asm__(
    QM_VSS_CREATE_DECORATED);
#endif

// Frees the strings that the VSS library allocated inside *properties (not the record itself).
__declspec(dllimport) void WINAPI SnapkeeperFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties);
}
