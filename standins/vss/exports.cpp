// The stand-in's exports: the two routines that snapkeeper imports, and the control interface.
#include "backup_components.h"
#include "standin_state.h"

using qmstandin::State;

extern "C" {

HRESULT WINAPI StandinCreateVssBackupComponents(IVssBackupComponents** components) {
  return qmstandin::CreateBackupComponents(components);
}

void WINAPI StandinFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) {
  qmstandin::FreeSnapshotProperties(properties);
}

void WINAPI StandinVssReset(void) { State::Get().Reset(); }

void WINAPI StandinVssSetRecording(BOOL recording) {
  std::lock_guard guard(State::Get().lock());
  State::Get().SetRecording(recording != FALSE);
}

void WINAPI StandinVssSetObserver(StandinVssObserver observer, void* context) {
  std::lock_guard guard(State::Get().lock());
  State::Get().SetObserver(observer, context);
}

void WINAPI StandinVssFailNext(StandinVssMethod method, HRESULT result, BOOL afterWork) {
  State::Get().ScriptFailure(method, result, afterWork != FALSE);
}

UINT WINAPI StandinVssCallCount(void) { return State::Get().CallCount(); }

BOOL WINAPI StandinVssGetCall(UINT index, StandinVssCall* call) {
  return State::Get().GetCall(index, call) ? TRUE : FALSE;
}

void WINAPI StandinVssGetCounters(StandinVssCounters* counters) {
  std::lock_guard guard(State::Get().lock());
  *counters = State::Get().counters();
}

const WCHAR* WINAPI StandinVssMethodName(StandinVssMethod method) {
  switch (method) {
    case kVssNone:
      return L"None";
    case kVssCreate:
      return L"CreateVssBackupComponents";
    case kVssInitializeForBackup:
      return L"InitializeForBackup";
    case kVssGatherWriterMetadata:
      return L"GatherWriterMetadata";
    case kVssWaitGather:
      return L"Wait(GatherWriterMetadata)";
    case kVssStartSnapshotSet:
      return L"StartSnapshotSet";
    case kVssAddToSnapshotSet:
      return L"AddToSnapshotSet";
    case kVssSetBackupState:
      return L"SetBackupState";
    case kVssPrepareForBackup:
      return L"PrepareForBackup";
    case kVssWaitPrepare:
      return L"Wait(PrepareForBackup)";
    case kVssDoSnapshotSet:
      return L"DoSnapshotSet";
    case kVssWaitSnapshot:
      return L"Wait(DoSnapshotSet)";
    case kVssGetSnapshotProperties:
      return L"GetSnapshotProperties";
    case kVssDeleteSnapshots:
      return L"DeleteSnapshots";
    case kVssQueryInterface:
      return L"QueryInterface";
    case kVssAddRef:
      return L"AddRef";
    case kVssRelease:
      return L"Release";
    case kVssOperationQueryInterface:
      return L"Operation.QueryInterface";
    case kVssOperationAddRef:
      return L"Operation.AddRef";
    case kVssOperationRelease:
      return L"Operation.Release";
    case kVssOperationCancel:
      return L"Operation.Cancel";
    case kVssOperationQueryStatus:
      return L"Operation.QueryStatus";
    case kVssFreeSnapshotProperties:
      return L"FreeSnapshotProperties";
    case kVssOther:
      return L"Other";
  }
  return L"?";
}

}  // extern "C"
