#include "backup_components.h"

#include <objbase.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "standin_state.h"

namespace qmstandin {

namespace {

constexpr wchar_t kMachineName[] = L"QMSTANDIN";
// The free routines belong to no requester or operation (serials start at 1).
constexpr UINT kNoObject = 0;
// The provider that the stand-in reports for its snapshots.
constexpr GUID kStandinProvider = {0x51a7c0de, 0x5eed, 0x4a11, {0x9e, 0x1f, 0x00, 0x00, 0x51, 0xa7, 0xc0, 0xde}};

bool AllZero(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void CopyText(StandinVssCall& call, const wchar_t* text) {
  if (text != nullptr) (void)wcsncpy_s(call.text, MAX_PATH, text, _TRUNCATE);
}

// Runs one call: a scripted failure replaces the result, and skips the work unless `afterWork`.
template <typename Work>
HRESULT Run(StandinVssCall& call, Work work) {
  HRESULT forced = S_OK;
  bool afterWork = false;
  const bool failing = State::Get().TakeFailure(call.method, &forced, &afterWork);
  HRESULT result = S_OK;
  if (!failing || afterWork) result = work();
  if (failing) result = forced;
  call.result = result;
  return result;
}

// Objects whose count reached 0 are kept while recording, so an extra Release is counted instead
// of touching freed memory; a benchmark run without records frees them.
template <typename T>
ULONG ReleaseObject(T* object, ULONG& refs, LONG& live) {
  State& state = State::Get();
  std::lock_guard guard(state.lock());
  if (refs == 0) {
    ++state.counters().overReleases;
    return 0;
  }
  const ULONG left = --refs;
  if (left == 0) {
    --live;
    object->Died();
    if (!state.recording()) delete object;
  }
  return left;
}

// The recorded methods of an object's IUnknown part, and the count of its kind still alive.
struct UnknownMethods {
  StandinVssMethod queryInterface;
  StandinVssMethod addRef;
  StandinVssMethod release;
  LONG StandinVssCounters::*live;
};

// IUnknown for both kinds of stand-in object: every call recorded under the object's serial
// and requester. The library has no use for QueryInterface, so a call counts as unexpected,
// yet it answers as COM requires.
template <typename Derived, typename Interface>
class Recorded : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    StandinVssCall call = NewCall(methods_.queryInterface, serial_, requester_);
    ++State::Get().counters().unexpectedCalls;
    HRESULT result = E_NOINTERFACE;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, iid_)) {
      *object = this;
      ++refs_;
      result = S_OK;
    }
    call.result = result;
    call.refs = refs_;
    State::Get().Record(call);
    return result;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    StandinVssCall call = NewCall(methods_.addRef, serial_, requester_);
    call.refs = ++refs_;
    State::Get().Record(call);
    return call.refs;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    StandinVssCall call = NewCall(methods_.release, serial_, requester_);
    call.refs = ReleaseObject(static_cast<Derived*>(this), refs_, State::Get().counters().*methods_.live);
    State::Get().Record(call);
    return call.refs;
  }

 protected:
  Recorded(const IID& iid, const UnknownMethods& methods, UINT serial, UINT requester)
      : iid_(iid), methods_(methods), serial_(serial), requester_(requester) {}

  const IID& iid_;
  const UnknownMethods methods_;
  const UINT serial_;
  const UINT requester_;
  ULONG refs_ = 1;
};

constexpr UnknownMethods kOperationUnknown = {kVssOperationQueryInterface, kVssOperationAddRef, kVssOperationRelease,
                                              &StandinVssCounters::liveOperations};
constexpr UnknownMethods kRequesterUnknown = {kVssQueryInterface, kVssAddRef, kVssRelease,
                                              &StandinVssCounters::liveRequesters};

class Operation final : public Recorded<Operation, IVssAsync> {
 public:
  Operation(StandinVssMethod waitMethod, UINT requester)
      : Recorded(IID_IVssAsync, kOperationUnknown, State::Get().NextOperationSerial(), requester), wait_(waitMethod) {
    State& state = State::Get();
    ++state.counters().liveOperations;
    ++state.counters().operationsCreated;
  }
  void Died() {}
  HRESULT STDMETHODCALLTYPE Cancel() override {
    StandinVssCall call = NewCall(kVssOperationCancel, serial_, requester_);
    ++State::Get().counters().unexpectedCalls;
    call.result = VSS_S_ASYNC_FINISHED;
    State::Get().Record(call);
    return call.result;
  }
  HRESULT STDMETHODCALLTYPE Wait(DWORD milliseconds) override {
    StandinVssCall call = NewCall(wait_, serial_, requester_);
    call.timeout = milliseconds;
    // The work was done when the operation was made; the wait only reports.
    (void)Run(call, [] { return S_OK; });
    State::Get().Record(call);
    return call.result;
  }
  HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* status, INT* reserved) override {
    StandinVssCall call = NewCall(kVssOperationQueryStatus, serial_, requester_);
    ++State::Get().counters().unexpectedCalls;
    (void)reserved;
    if (status != nullptr) *status = VSS_S_ASYNC_FINISHED;
    State::Get().Record(call);
    return S_OK;
  }

 private:
  StandinVssMethod wait_;
};

#define STANDIN_UNEXPECTED(name, params) \
  HRESULT STDMETHODCALLTYPE name params override { return Unexpected(L## #name); }

class BackupComponents final : public Recorded<BackupComponents, IVssBackupComponents> {
 public:
  BackupComponents() : BackupComponents(State::Get().NextRequesterSerial()) {}
  UINT serial() const { return serial_; }
  // Snapshots of this requester are non-persistent: they end with it, as VSS backups do.
  void Died() { State::Get().DeleteSnapshotsOf(serial_); }

  HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR document) override {
    StandinVssCall call = NewCall(kVssInitializeForBackup, serial_, serial_);
    call.in = document;
    (void)Run(call, [&] {
      if (initialized_) return VSS_E_BAD_STATE;
      initialized_ = true;
      return S_OK;
    });
    return Finish(call);
  }

  HRESULT STDMETHODCALLTYPE SetBackupState(boolean selectComponents, boolean bootableSystemState,
                                           VSS_BACKUP_TYPE backupType, boolean partialFileSupport) override {
    StandinVssCall call = NewCall(kVssSetBackupState, serial_, serial_);
    call.args[0] = selectComponents;
    call.args[1] = bootableSystemState;
    call.args[2] = backupType;
    call.args[3] = partialFileSupport;
    (void)Run(call, [&] { return initialized_ ? S_OK : VSS_E_BAD_STATE; });
    return Finish(call);
  }

  HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** operation) override {
    return MakeOperation(kVssGatherWriterMetadata, kVssWaitGather, operation,
                         [&] { return initialized_ ? S_OK : VSS_E_BAD_STATE; });
  }

  HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync** operation) override {
    return MakeOperation(kVssPrepareForBackup, kVssWaitPrepare, operation,
                         [&] { return initialized_ ? S_OK : VSS_E_BAD_STATE; });
  }

  HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync** operation) override {
    return MakeOperation(kVssDoSnapshotSet, kVssWaitSnapshot, operation, [&] {
      if (pending_.empty()) return VSS_E_BAD_STATE;
      const HRESULT result = State::Get().TakeSnapshots(serial_, pending_);
      pending_.clear();
      setStarted_ = false;
      return result;
    });
  }

  HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID* setId) override {
    StandinVssCall call = NewCall(kVssStartSnapshotSet, serial_, serial_);
    call.out = setId;
    call.idBefore = *setId;
    call.outPreset = IsNullGuid(*setId);
    (void)Run(call, [&] {
      if (!initialized_ || setStarted_) return VSS_E_BAD_STATE;
      HRESULT result = CoCreateGuid(&setId_);
      if (result != S_OK) return result;
      setStarted_ = true;
      *setId = setId_;
      return S_OK;
    });
    call.idOut = *setId;
    return Finish(call);
  }

  HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ volume, VSS_ID provider, VSS_ID* snapshotId) override {
    StandinVssCall call = NewCall(kVssAddToSnapshotSet, serial_, serial_);
    call.in = volume;
    CopyText(call, volume);
    call.id = provider;
    call.out = snapshotId;
    call.idBefore = *snapshotId;
    (void)Run(call, [&] {
      if (!setStarted_) return VSS_E_BAD_STATE;
      if (!IsNullGuid(provider)) return VSS_E_PROVIDER_NOT_REGISTERED;
      if (volume == nullptr || volume[0] == L'\0') return VSS_E_OBJECT_NOT_FOUND;
      PendingVolume pending{{}, setId_, volume};
      HRESULT result = CoCreateGuid(&pending.id);
      if (result != S_OK) return result;
      pending_.push_back(pending);
      *snapshotId = pending.id;
      return S_OK;
    });
    call.idOut = *snapshotId;
    return Finish(call);
  }

  HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID snapshotId, VSS_SNAPSHOT_PROP* properties) override {
    StandinVssCall call = NewCall(kVssGetSnapshotProperties, serial_, serial_);
    call.id = snapshotId;
    call.out = properties;
    call.outPreset = AllZero(properties, sizeof *properties);
    (void)Run(call, [&] {
      State& state = State::Get();
      std::lock_guard guard(state.lock());
      const Snapshot* snapshot = state.FindSnapshot(snapshotId);
      if (snapshot == nullptr) return VSS_E_OBJECT_NOT_FOUND;
      VSS_SNAPSHOT_PROP filled{};
      filled.m_SnapshotId = snapshot->id;
      filled.m_SnapshotSetId = snapshot->setId;
      filled.m_lSnapshotsCount = 1;
      filled.m_pwszSnapshotDeviceObject = state.AllocString(snapshot->devicePath);
      filled.m_pwszOriginalVolumeName = state.AllocString(snapshot->volume);
      filled.m_pwszOriginatingMachine = state.AllocString(kMachineName);
      filled.m_pwszServiceMachine = state.AllocString(kMachineName);
      filled.m_ProviderId = kStandinProvider;
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      filled.m_tsCreationTimestamp = (static_cast<LONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
      filled.m_eStatus = VSS_SS_CREATED;
      *properties = filled;
      return S_OK;
    });
    return Finish(call);
  }

  HRESULT STDMETHODCALLTYPE DeleteSnapshots(VSS_ID source, VSS_OBJECT_TYPE type, WINBOOL force, LONG* deleted,
                                            VSS_ID* undeleted) override {
    StandinVssCall call = NewCall(kVssDeleteSnapshots, serial_, serial_);
    call.id = source;
    call.args[0] = type;
    call.args[1] = force;
    call.args[2] = *deleted;
    call.out2[0] = deleted;
    call.out2[1] = undeleted;
    (void)Run(call, [&] {
      *deleted = 0;
      if (type != VSS_OBJECT_SNAPSHOT) return E_INVALIDARG;
      if (!State::Get().DeleteSnapshot(source)) return VSS_E_OBJECT_NOT_FOUND;
      *deleted = 1;
      return S_OK;
    });
    call.args[3] = *deleted;
    return Finish(call);
  }

  STANDIN_UNEXPECTED(GetWriterComponentsCount, (UINT*))
  STANDIN_UNEXPECTED(GetWriterComponents, (UINT, IVssWriterComponentsExt**))
  STANDIN_UNEXPECTED(InitializeForRestore, (BSTR))
  STANDIN_UNEXPECTED(SetRestoreState, (VSS_RESTORE_TYPE))
  STANDIN_UNEXPECTED(GetWriterMetadataCount, (UINT*))
  STANDIN_UNEXPECTED(GetWriterMetadata, (UINT, VSS_ID*, IVssExamineWriterMetadata**))
  STANDIN_UNEXPECTED(FreeWriterMetadata, ())
  STANDIN_UNEXPECTED(AddComponent, (VSS_ID, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR))
  STANDIN_UNEXPECTED(AbortBackup, ())
  STANDIN_UNEXPECTED(GatherWriterStatus, (IVssAsync**))
  STANDIN_UNEXPECTED(GetWriterStatusCount, (UINT*))
  STANDIN_UNEXPECTED(FreeWriterStatus, ())
  STANDIN_UNEXPECTED(GetWriterStatus, (UINT, VSS_ID*, VSS_ID*, BSTR*, VSS_WRITER_STATE*, HRESULT*))
  STANDIN_UNEXPECTED(SetBackupSucceeded, (VSS_ID, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, boolean))
  STANDIN_UNEXPECTED(SetBackupOptions, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR))
  STANDIN_UNEXPECTED(SetSelectedForRestore, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, boolean))
  STANDIN_UNEXPECTED(SetRestoreOptions, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR))
  STANDIN_UNEXPECTED(SetAdditionalRestores, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, boolean))
  STANDIN_UNEXPECTED(SetPreviousBackupStamp, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR))
  STANDIN_UNEXPECTED(SaveAsXML, (BSTR*))
  STANDIN_UNEXPECTED(BackupComplete, (IVssAsync**))
  STANDIN_UNEXPECTED(AddAlternativeLocationMapping,
                     (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, boolean, LPCWSTR))
  STANDIN_UNEXPECTED(AddRestoreSubcomponent, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, boolean))
  STANDIN_UNEXPECTED(SetFileRestoreStatus, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, VSS_FILE_RESTORE_STATUS))
  STANDIN_UNEXPECTED(AddNewTarget, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, boolean, LPCWSTR))
  STANDIN_UNEXPECTED(SetRangesFilePath, (VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, UINT, LPCWSTR))
  STANDIN_UNEXPECTED(PreRestore, (IVssAsync**))
  STANDIN_UNEXPECTED(PostRestore, (IVssAsync**))
  STANDIN_UNEXPECTED(SetContext, (LONG))
  STANDIN_UNEXPECTED(ImportSnapshots, (IVssAsync**))
  STANDIN_UNEXPECTED(BreakSnapshotSet, (VSS_ID))
  STANDIN_UNEXPECTED(Query, (VSS_ID, VSS_OBJECT_TYPE, VSS_OBJECT_TYPE, IVssEnumObject**))
  STANDIN_UNEXPECTED(IsVolumeSupported, (VSS_ID, VSS_PWSZ, WINBOOL*))
  STANDIN_UNEXPECTED(DisableWriterClasses, (const VSS_ID*, UINT))
  STANDIN_UNEXPECTED(EnableWriterClasses, (const VSS_ID*, UINT))
  STANDIN_UNEXPECTED(DisableWriterInstances, (const VSS_ID*, UINT))
  STANDIN_UNEXPECTED(ExposeSnapshot, (VSS_ID, VSS_PWSZ, LONG, VSS_PWSZ, VSS_PWSZ*))
  STANDIN_UNEXPECTED(RevertToSnapshot, (VSS_ID, WINBOOL))
  STANDIN_UNEXPECTED(QueryRevertStatus, (VSS_PWSZ, IVssAsync**))

 private:
  HRESULT Finish(const StandinVssCall& call) {
    State::Get().Record(call);
    return call.result;
  }

  HRESULT Unexpected(const wchar_t* name) {
    StandinVssCall call = NewCall(kVssOther, serial_, serial_);
    CopyText(call, name);
    ++State::Get().counters().unexpectedCalls;
    call.result = E_NOTIMPL;
    return Finish(call);
  }

  // A maker of an operation hands one out when it succeeds, and when a scripted failure comes
  // after work that succeeded (as a positive result may come with its operation).
  template <typename Work>
  HRESULT MakeOperation(StandinVssMethod method, StandinVssMethod waitMethod, IVssAsync** operation, Work work) {
    StandinVssCall call = NewCall(method, serial_, serial_);
    call.out = operation;
    call.outPreset = *operation == nullptr;
    HRESULT forced = S_OK;
    bool afterWork = false;
    const bool failing = State::Get().TakeFailure(method, &forced, &afterWork);
    const bool runs = !failing || afterWork;
    HRESULT result = runs ? work() : S_OK;
    const bool worked = runs && result == S_OK;
    if (failing) result = forced;
    if (result == S_OK || worked) {
      *operation = new Operation(waitMethod, serial_);
    } else {
      *operation = nullptr;
    }
    call.result = result;
    return Finish(call);
  }

  // A requester is its own requester.
  explicit BackupComponents(UINT serial) : Recorded(IID_IVssBackupComponents, kRequesterUnknown, serial, serial) {
    State& state = State::Get();
    ++state.counters().liveRequesters;
    ++state.counters().requestersCreated;
  }

  bool initialized_ = false;
  bool setStarted_ = false;
  GUID setId_{};
  std::vector<PendingVolume> pending_;
};

}  // namespace

HRESULT CreateBackupComponents(IVssBackupComponents** components) {
  State& state = State::Get();
  std::lock_guard guard(state.lock());
  StandinVssCall call = NewCall(kVssCreate, kNoObject, kNoObject);
  call.out = components;
  call.outPreset = *components == nullptr;
  (void)Run(call, [&] {
    auto* made = new BackupComponents();
    call.requester = made->serial();
    *components = made;
    return S_OK;
  });
  if (call.result != S_OK && call.requester == kNoObject) *components = nullptr;
  state.Record(call);
  return call.result;
}

void FreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) {
  State& state = State::Get();
  std::lock_guard guard(state.lock());
  StandinVssCall call = NewCall(kVssFreeSnapshotProperties, kNoObject, kNoObject);
  call.in = properties;
  if (properties != nullptr) {
    for (VSS_PWSZ* text : {&properties->m_pwszSnapshotDeviceObject, &properties->m_pwszOriginalVolumeName,
                           &properties->m_pwszOriginatingMachine, &properties->m_pwszServiceMachine,
                           &properties->m_pwszExposedName, &properties->m_pwszExposedPath}) {
      if (*text != nullptr) state.FreeString(*text);
      *text = nullptr;
    }
  }
  state.Record(call);
}

}  // namespace qmstandin
