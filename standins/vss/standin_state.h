// The stand-in's process-wide bookkeeping: records, scripted failures, counts, snapshots and the
// private heap of the property strings.
#pragma once

#include <windows.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#define STANDIN_VSS_API
#include "standin_vss.h"

namespace qmstandin {

struct Snapshot {
  GUID id;
  GUID setId;
  UINT requester;
  std::wstring volume;
  std::wstring devicePath;
  std::filesystem::path frozenFolder;  // empty unless the volume was a folder
};

// A volume added to a set that DoSnapshotSet has not taken yet.
struct PendingVolume {
  GUID id;
  GUID setId;
  std::wstring volume;
};

class State {
 public:
  static State& Get();

  // Recursive, so that an observer may call back into the control interface.
  std::recursive_mutex& lock() { return lock_; }

  void Reset();
  void SetRecording(bool recording) { recording_ = recording; }
  bool recording() const { return recording_; }
  void SetObserver(StandinVssObserver observer, void* context) { observer_ = {observer, context}; }
  void ScriptFailure(StandinVssMethod method, HRESULT result, bool afterWork);
  // The scripted failure for this call of `method`, consumed; false when there is none.
  bool TakeFailure(StandinVssMethod method, HRESULT* result, bool* afterWork);
  void Record(const StandinVssCall& call);
  UINT CallCount();
  bool GetCall(UINT index, StandinVssCall* call);

  StandinVssCounters& counters() { return counters_; }
  UINT NextRequesterSerial() { return ++requesterSerial_; }
  UINT NextOperationSerial() { return ++operationSerial_; }

  // Property strings, on the stand-in's own heap so that leaks show in the count.
  WCHAR* AllocString(const std::wstring& text);
  void FreeString(WCHAR* text);

  // DoSnapshotSet: takes every pending volume; frozen folders are copied here.
  HRESULT TakeSnapshots(UINT requester, const std::vector<PendingVolume>& pending);
  const Snapshot* FindSnapshot(const GUID& id);
  bool DeleteSnapshot(const GUID& id);
  // Non-persistent snapshots go with the requester that took them.
  void DeleteSnapshotsOf(UINT requester);

 private:
  State() = default;
  void Remove(std::vector<Snapshot>::iterator it);

  std::recursive_mutex lock_;
  bool recording_ = true;
  std::pair<StandinVssObserver, void*> observer_{nullptr, nullptr};
  std::map<int, std::pair<HRESULT, bool>> failures_;
  std::vector<StandinVssCall> calls_;
  StandinVssCounters counters_{};
  UINT requesterSerial_ = 0;
  UINT operationSerial_ = 0;
  UINT shadowCopySerial_ = 0;
  HANDLE heap_ = nullptr;
  std::unordered_set<void*> blocks_;
  std::vector<Snapshot> snapshots_;
};

// A record for `method`, its object fields filled in.
StandinVssCall NewCall(StandinVssMethod method, UINT object, UINT requester);
bool IsNullGuid(const GUID& id);

}  // namespace qmstandin
