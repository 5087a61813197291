// Prepare: the twelve-step VSS sequence that takes a snapshot of the handle's one volume.
#include <windows.h>

#include "snapshot_handle.h"

namespace {

// A prepared handle keeps its snapshot; preparing it again is refused, not repeated.
constexpr HRESULT kAlreadyPrepared = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, ERROR_ALREADY_INITIALIZED);

// Each asynchronous phase is waited for without limit.
constexpr DWORD kWaitForever = INFINITE;

// AddToSnapshotSet: let the service pick the provider (GUID_NULL).
constexpr VSS_ID kAnyProvider = {};

// SetBackupState: a copy backup of the volume as a whole.
constexpr bool kSelectComponents = false;
constexpr bool kBackupBootableSystemState = false;
constexpr VSS_BACKUP_TYPE kBackupType = VSS_BT_COPY;
constexpr bool kPartialFileSupport = false;

constexpr wchar_t kCreateFailed[] = L"Failed to CreateVssBackupComponents";
constexpr wchar_t kInitializeFailed[] = L"Failed to InitializeForBackup";
constexpr wchar_t kGatherFailed[] = L"Failed to GatherWriterMetadata";
constexpr wchar_t kGatherWaitFailed[] = L"Failed to wait for writers";
constexpr wchar_t kStartSetFailed[] = L"Failed to StartSnapshotSet";
constexpr wchar_t kAddToSetFailed[] = L"Failed to AddToSnapshotSet";
constexpr wchar_t kBackupStateFailed[] = L"Failed to SetBackupState";
constexpr wchar_t kPrepareFailed[] = L"Failed to PrepareForBackup";
constexpr wchar_t kPrepareWaitFailed[] = L"Failed to wait for PrepareForBackup";
constexpr wchar_t kSnapshotFailed[] = L"Failed to DoSnapshotSet";
constexpr wchar_t kSnapshotWaitFailed[] = L"Failed to wait for DoShadowCopy";
constexpr wchar_t kPropertiesFailed[] = L"Failed to GetSnapshotProperties";

// Every result other than 0 is a failure, positive ones included.
constexpr HRESULT kStepSucceeded = S_OK;

// Waits for the phase and releases the operation whatever the wait returned; only the caller
// tests the kept result, so a failed wait still releases the operation before its message.
HRESULT AwaitThenRelease(qm::ComRef<IVssAsync>& operation) noexcept {
  const HRESULT result = operation->Wait(kWaitForever);
  operation.reset();
  return result;
}

}  // namespace

HRESULT SnapshotHandle::Fail(const wchar_t* message, HRESULT result) noexcept {
  ::OutputDebugStringW(message);
  Cleanup();
  return result;
}

// A failing maker hands out no operation, so normally nothing is released here; one that came
// back anyway (with a positive result) goes before the message, as a waited one does.
HRESULT SnapshotHandle::FailMaking(qm::ComRef<IVssAsync>& operation, const wchar_t* message, HRESULT result) noexcept {
  operation.reset();
  return Fail(message, result);
}

HRESULT SnapshotHandle::Prepare() noexcept {
  if (components) return kAlreadyPrepared;

  HRESULT result = ::SnapkeeperCreateVssBackupComponents(components.put());
  if (result != kStepSucceeded) {
    // Nothing was created, so there is nothing to clean up. A requester handed out anyway (a
    // positive result) is dropped, so that the handle is Fresh and can be prepared again.
    ::OutputDebugStringW(kCreateFailed);
    components.reset();
    return result;
  }

  result = components->InitializeForBackup(nullptr);
  if (result != kStepSucceeded) return Fail(kInitializeFailed, result);

  {
    qm::ComRef<IVssAsync> gathering;
    result = components->GatherWriterMetadata(gathering.put());
    if (result != kStepSucceeded) return FailMaking(gathering, kGatherFailed, result);
    result = AwaitThenRelease(gathering);
    if (result != kStepSucceeded) return Fail(kGatherWaitFailed, result);
  }

  // One buffer: the set identifier first, then AddToSnapshotSet writes the snapshot's over it.
  snapshotId = qm::HeapPtr<VSS_ID>::Allocate();
  if (!snapshotId) return Fail(kStartSetFailed, E_OUTOFMEMORY);
  result = components->StartSnapshotSet(snapshotId.get());
  if (result != kStepSucceeded) return Fail(kStartSetFailed, result);

  result = components->AddToSnapshotSet(volumeName.get(), kAnyProvider, snapshotId.get());
  if (result != kStepSucceeded) return Fail(kAddToSetFailed, result);

  result = components->SetBackupState(kSelectComponents, kBackupBootableSystemState, kBackupType, kPartialFileSupport);
  if (result != kStepSucceeded) return Fail(kBackupStateFailed, result);

  {
    qm::ComRef<IVssAsync> preparing;
    result = components->PrepareForBackup(preparing.put());
    if (result != kStepSucceeded) return FailMaking(preparing, kPrepareFailed, result);
    result = AwaitThenRelease(preparing);
    if (result != kStepSucceeded) return Fail(kPrepareWaitFailed, result);
  }

  {
    qm::ComRef<IVssAsync> snapshotting;
    result = components->DoSnapshotSet(snapshotting.put());
    if (result != kStepSucceeded) return FailMaking(snapshotting, kSnapshotFailed, result);
    result = AwaitThenRelease(snapshotting);
    if (result != kStepSucceeded) return Fail(kSnapshotWaitFailed, result);
  }

  if (!properties.Allocate()) return Fail(kPropertiesFailed, E_OUTOFMEMORY);
  result = components->GetSnapshotProperties(*snapshotId, properties.get());
  if (result != kStepSucceeded) return Fail(kPropertiesFailed, result);

  return kStepSucceeded;
}
