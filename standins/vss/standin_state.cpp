#include "standin_state.h"

#include "heap_owners.h"

#include <objbase.h>

#include <cstring>
#include <cwchar>
#include <system_error>

namespace qmstandin {

namespace {

constexpr wchar_t kDevicePathPrefix[] = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
constexpr wchar_t kFrozenRoot[] = L"qm-vss-standin";
constexpr int kGuidTextLength = 39;
// The private heap of the property strings: no options, growable from nothing.
constexpr DWORD kHeapOptions = 0;
constexpr SIZE_T kHeapInitialSize = 0;
constexpr SIZE_T kHeapGrowable = 0;
using qm::kNoHeapFlags;

std::wstring GuidText(const GUID& id) {
  wchar_t text[kGuidTextLength] = {};
  (void)StringFromGUID2(id, text, kGuidTextLength);
  return text;
}

// Folders (not drive roots) are copied for real; every other volume name is only a name.
bool IsFolderVolume(const std::wstring& volume) {
  if (volume.empty()) return false;
  std::error_code error;
  std::filesystem::path path(volume);
  return path.has_relative_path() && std::filesystem::is_directory(path, error);
}

// Copies the folder's tree, file by file, into `frozen`.
bool FreezeFolder(const std::filesystem::path& source, const std::filesystem::path& frozen, std::error_code& error) {
  namespace fs = std::filesystem;
  if (!fs::create_directories(frozen, error) || error) return false;
  for (fs::recursive_directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
    const fs::path target = frozen / fs::relative(it->path(), source, error);
    if (error) return false;
    if (it->is_directory(error)) {
      (void)fs::create_directories(target, error);
    } else {
      fs::copy_file(it->path(), target, error);
    }
    if (error) return false;
  }
  return !error;
}

}  // namespace

State& State::Get() {
  static State state;
  return state;
}

StandinVssCall NewCall(StandinVssMethod method, UINT object, UINT requester) {
  StandinVssCall call{};
  call.method = method;
  call.object = object;
  call.requester = requester;
  return call;
}

bool IsNullGuid(const GUID& id) {
  static const GUID kNull = {};
  return std::memcmp(&id, &kNull, sizeof id) == 0;
}

void State::Reset() {
  std::lock_guard guard(lock_);
  recording_ = true;
  observer_ = {nullptr, nullptr};
  failures_.clear();
  calls_.clear();
  counters_ = {};
  // Snapshots and blocks still held by a test that leaked them are forgotten, not freed: their
  // owners may still hold pointers.
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    std::error_code ignored;
    if (!it->frozenFolder.empty()) (void)std::filesystem::remove_all(it->frozenFolder, ignored);
    it = snapshots_.erase(it);
  }
  blocks_.clear();
}

void State::ScriptFailure(StandinVssMethod method, HRESULT result, bool afterWork) {
  std::lock_guard guard(lock_);
  failures_[method] = {result, afterWork};
}

bool State::TakeFailure(StandinVssMethod method, HRESULT* result, bool* afterWork) {
  std::lock_guard guard(lock_);
  auto it = failures_.find(method);
  if (it == failures_.end()) return false;
  *result = it->second.first;
  *afterWork = it->second.second;
  failures_.erase(it);
  return true;
}

void State::Record(const StandinVssCall& call) {
  std::lock_guard guard(lock_);
  if (!recording_) return;
  calls_.push_back(call);
  if (observer_.first != nullptr) observer_.first(&calls_.back(), observer_.second);
}

UINT State::CallCount() {
  std::lock_guard guard(lock_);
  return static_cast<UINT>(calls_.size());
}

bool State::GetCall(UINT index, StandinVssCall* call) {
  std::lock_guard guard(lock_);
  if (index >= calls_.size()) return false;
  *call = calls_[index];
  return true;
}

WCHAR* State::AllocString(const std::wstring& text) {
  std::lock_guard guard(lock_);
  if (heap_ == nullptr) heap_ = HeapCreate(kHeapOptions, kHeapInitialSize, kHeapGrowable);
  if (heap_ == nullptr) return nullptr;
  const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<WCHAR*>(HeapAlloc(heap_, kNoHeapFlags, bytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, text.c_str(), bytes);
  blocks_.insert(block);
  ++counters_.liveHeapBlocks;
  return block;
}

void State::FreeString(WCHAR* text) {
  std::lock_guard guard(lock_);
  if (blocks_.erase(text) == 0) {
    ++counters_.badFrees;
    return;
  }
  (void)HeapFree(heap_, kNoHeapFlags, text);
  --counters_.liveHeapBlocks;
}

HRESULT State::TakeSnapshots(UINT requester, const std::vector<PendingVolume>& pending) {
  std::lock_guard guard(lock_);
  for (const PendingVolume& volume : pending) {
    Snapshot snapshot{volume.id, volume.setId, requester, volume.volume, {}, {}};
    if (IsFolderVolume(volume.volume)) {
      snapshot.frozenFolder = std::filesystem::temp_directory_path() / kFrozenRoot / GuidText(volume.id);
      std::error_code error;
      if (!FreezeFolder(volume.volume, snapshot.frozenFolder, error)) {
        (void)std::filesystem::remove_all(snapshot.frozenFolder, error);
        return E_FAIL;
      }
      snapshot.devicePath = snapshot.frozenFolder.wstring();
    } else {
      snapshot.devicePath = kDevicePathPrefix + std::to_wstring(++shadowCopySerial_);
    }
    snapshots_.push_back(std::move(snapshot));
    ++counters_.liveSnapshots;
  }
  return S_OK;
}

const Snapshot* State::FindSnapshot(const GUID& id) {
  std::lock_guard guard(lock_);
  for (const Snapshot& snapshot : snapshots_) {
    if (IsEqualGUID(snapshot.id, id)) return &snapshot;
  }
  return nullptr;
}

void State::Remove(std::vector<Snapshot>::iterator it) {
  std::error_code ignored;
  if (!it->frozenFolder.empty()) {
    (void)std::filesystem::remove_all(it->frozenFolder, ignored);
    // The common root goes too once it is empty.
    (void)std::filesystem::remove(it->frozenFolder.parent_path(), ignored);
  }
  snapshots_.erase(it);
  --counters_.liveSnapshots;
}

bool State::DeleteSnapshot(const GUID& id) {
  std::lock_guard guard(lock_);
  for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
    if (IsEqualGUID(it->id, id)) {
      Remove(it);
      return true;
    }
  }
  return false;
}

void State::DeleteSnapshotsOf(UINT requester) {
  std::lock_guard guard(lock_);
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    if (it->requester == requester) {
      Remove(it);
      it = snapshots_.begin();
    } else {
      ++it;
    }
  }
}

}  // namespace qmstandin
