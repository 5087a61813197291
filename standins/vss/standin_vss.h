// Control interface of the stand-in vssapi.dll (tests, benchmark and demo only; never shipped).
//
// The stand-in exports CreateVssBackupComponents under the decorated x64 name that Windows'
// VSSAPI.DLL uses and the snapshot-properties release routine as ordinal 6, and hands out a
// scriptable requester object with the platform's IVssBackupComponents / IVssAsync layouts.
// Every call is recorded with its arguments; any step can be made to fail with any HRESULT;
// objects, references, snapshots and the heap blocks of the property strings are counted.
//
// A volume name that names an existing folder (not a drive root) is snapshotted for real: at
// DoSnapshotSet its files are copied into a frozen folder, which is the snapshot's device path
// and is removed when the snapshot is deleted. Any other name gets a device path of the form
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN" with nothing behind it.
#pragma once

#include <windows.h>

#ifndef STANDIN_VSS_API
#define STANDIN_VSS_API __declspec(dllimport)
#endif

extern "C" {

// What a recorded call was. 1 to 12 are the steps of a snapshot, in their order.
enum StandinVssMethod : int {
  kVssNone = 0,
  kVssCreate = 1,  // CreateVssBackupComponents
  kVssInitializeForBackup = 2,
  kVssGatherWriterMetadata = 3,
  kVssWaitGather = 4,  // Wait on the operation of GatherWriterMetadata
  kVssStartSnapshotSet = 5,
  kVssAddToSnapshotSet = 6,
  kVssSetBackupState = 7,
  kVssPrepareForBackup = 8,
  kVssWaitPrepare = 9,  // Wait on the operation of PrepareForBackup
  kVssDoSnapshotSet = 10,
  kVssWaitSnapshot = 11,  // Wait on the operation of DoSnapshotSet
  kVssGetSnapshotProperties = 12,
  kVssDeleteSnapshots,
  kVssQueryInterface,
  kVssAddRef,
  kVssRelease,
  kVssOperationQueryInterface,
  kVssOperationAddRef,
  kVssOperationRelease,
  kVssOperationCancel,
  kVssOperationQueryStatus,
  kVssFreeSnapshotProperties,  // ordinal 6
  kVssOther,                   // any other requester method; its name is in `text`
};

struct StandinVssCall {
  StandinVssMethod method;
  UINT object;           // serial (from 1) of the requester or operation called; 0 for free routines
  UINT requester;        // the requester that the call concerns (an operation's maker)
  HRESULT result;        // what the call returned
  ULONG refs;            // (Operation)AddRef/Release: the count after the call
  BOOL outPreset;        // the output was null / all zero before the call wrote it
  const void* in;        // pointer argument: AddToSnapshotSet's name, InitializeForBackup's
                         // document, the record given to ordinal 6
  void* out;             // output argument: object slot, identifier buffer, properties record
  GUID id;               // GUID argument: AddToSnapshotSet's provider, DeleteSnapshots' source,
                         // GetSnapshotProperties' snapshot
  GUID idBefore;         // identifier output: what the buffer held before the call
  GUID idOut;            // identifier output: what the call wrote
  LONG args[4];          // SetBackupState: its four values; DeleteSnapshots: type, force,
                         // the deleted-count's preset value, the count written back
  DWORD timeout;         // Wait
  void* out2[2];         // DeleteSnapshots: the deleted-count and undeleted-identifier addresses
  WCHAR text[MAX_PATH];  // AddToSnapshotSet: the volume name; kVssOther: the method name
};

struct StandinVssCounters {
  LONG liveRequesters;  // requesters whose count has not reached 0
  LONG liveOperations;  // async operations whose count has not reached 0
  LONG liveSnapshots;   // snapshots taken and not yet deleted
  LONG liveHeapBlocks;  // property strings handed out and not freed through ordinal 6
  LONG requestersCreated;
  LONG operationsCreated;
  LONG overReleases;     // Release on an object whose count was already 0
  LONG badFrees;         // ordinal 6 given a string that is not a live block of ours
  LONG unexpectedCalls;  // kVssOther, Cancel, QueryStatus, QueryInterface
};

// Observer: called after each recorded call, on the caller's thread.
typedef void(WINAPI* StandinVssObserver)(const StandinVssCall* call, void* context);

// Forgets every record, scripted failure and count; recording back on, no observer.
STANDIN_VSS_API void WINAPI StandinVssReset(void);
// Recording off keeps the counts but stores no records (for long benchmark runs).
STANDIN_VSS_API void WINAPI StandinVssSetRecording(BOOL recording);
STANDIN_VSS_API void WINAPI StandinVssSetObserver(StandinVssObserver observer, void* context);
// The next call of `method` returns `result` (any value, 0 and positive ones included). It does
// none of its work unless `afterWork` is TRUE (then outputs are written as on success, and a maker
// of an operation or CreateVssBackupComponents hands its object out); without `afterWork` a failing
// maker hands nothing out. One-shot: later calls behave normally.
STANDIN_VSS_API void WINAPI StandinVssFailNext(StandinVssMethod method, HRESULT result, BOOL afterWork);
STANDIN_VSS_API UINT WINAPI StandinVssCallCount(void);
// FALSE when `index` is past the last record.
STANDIN_VSS_API BOOL WINAPI StandinVssGetCall(UINT index, StandinVssCall* call);
STANDIN_VSS_API void WINAPI StandinVssGetCounters(StandinVssCounters* counters);
// "StartSnapshotSet", "Wait(PrepareForBackup)", ...: for readable test output.
STANDIN_VSS_API const WCHAR* WINAPI StandinVssMethodName(StandinVssMethod method);

}  // extern "C"
