// 100 000 New/Prepare/GetVolumeRoot/Destroy cycles against the stand-in VSS service: cycles per
// second, Prepare against the same stand-in calls made directly, and what the cycles leave
// behind (handles, heap, stand-in objects).
#include <windows.h>
#include <objbase.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bench_support.h"
#include "handle_count.h"
#include "snapkeeper.h"
#include "standin_vss.h"

namespace {

constexpr int kCycles = 100000;
constexpr int kWarmUpCycles = 1000;
constexpr wchar_t kVolume[] = L"C:\\";
constexpr char kCreateName[] = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";
constexpr WORD kFreePropertiesOrdinal = 6;
constexpr double kPrepareGoal = 1.1;
constexpr double kGrowthGoal = 0;

using CreateFn = HRESULT(WINAPI*)(IVssBackupComponents**);
using FreeFn = void(WINAPI*)(VSS_SNAPSHOT_PROP*);

struct Raw {
  CreateFn create;
  FreeFn free;
};

// The same calls Prepare makes, without the library: the baseline for its overhead.
struct RawSnapshot {
  IVssBackupComponents* components = nullptr;
  VSS_ID* snapshotId = nullptr;
  VSS_SNAPSHOT_PROP* properties = nullptr;
};

HRESULT Await(IVssAsync* operation) {
  const HRESULT result = operation->Wait(INFINITE);
  operation->Release();
  return result;
}

bool RawPrepare(const Raw& raw, RawSnapshot& s) {
  HANDLE heap = GetProcessHeap();
  IVssAsync* operation = nullptr;
  if (raw.create(&s.components) != S_OK) return false;
  if (s.components->InitializeForBackup(nullptr) != S_OK) return false;
  if (s.components->GatherWriterMetadata(&operation) != S_OK || Await(operation) != S_OK) return false;
  s.snapshotId = static_cast<VSS_ID*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(VSS_ID)));
  if (s.snapshotId == nullptr || s.components->StartSnapshotSet(s.snapshotId) != S_OK) return false;
  if (s.components->AddToSnapshotSet(const_cast<VSS_PWSZ>(kVolume), GUID{}, s.snapshotId) != S_OK) return false;
  if (s.components->SetBackupState(false, false, VSS_BT_COPY, false) != S_OK) return false;
  operation = nullptr;
  if (s.components->PrepareForBackup(&operation) != S_OK || Await(operation) != S_OK) return false;
  operation = nullptr;
  if (s.components->DoSnapshotSet(&operation) != S_OK || Await(operation) != S_OK) return false;
  s.properties = static_cast<VSS_SNAPSHOT_PROP*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(VSS_SNAPSHOT_PROP)));
  return s.properties != nullptr && s.components->GetSnapshotProperties(*s.snapshotId, s.properties) == S_OK;
}

void RawDestroy(const Raw& raw, RawSnapshot& s) {
  HANDLE heap = GetProcessHeap();
  if (s.properties != nullptr) {
    raw.free(s.properties);
    HeapFree(heap, 0, s.properties);
  }
  if (s.snapshotId != nullptr) {
    LONG deleted = 0;
    VSS_ID undeleted{};
    s.components->DeleteSnapshots(*s.snapshotId, VSS_OBJECT_SNAPSHOT, TRUE, &deleted, &undeleted);
    HeapFree(heap, 0, s.snapshotId);
  }
  if (s.components != nullptr) s.components->Release();
  s = RawSnapshot{};
}

// Bytes in use over every heap of the process.
LONGLONG HeapBytesInUse() {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  LONGLONG bytes = 0;
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return bytes;
}

struct Usage {
  // From the system's handle list: GetProcessHandleCount answers 0 under Wine whatever is open.
  std::optional<std::size_t> handles;
  std::string handlesWhyNot;
  LONGLONG heapBytes = 0;
  LONG liveObjects = 0;
  LONG liveBlocks = 0;
};

Usage Measure() {
  Usage u;
  u.handles = qmtest::CountOwnHandles(&u.handlesWhyNot);
  u.heapBytes = HeapBytesInUse();
  StandinVssCounters c{};
  StandinVssGetCounters(&c);
  u.liveObjects = c.liveRequesters + c.liveOperations + c.liveSnapshots;
  u.liveBlocks = c.liveHeapBlocks;
  return u;
}

bool LibraryCycle(LONGLONG& prepareTicks, LONGLONG& cycleTicks) {
  const LONGLONG start = qmbench::Ticks();
  SnapshotHandle* snapshot = NewSnapshot(kVolume);
  if (snapshot == nullptr) return false;
  const LONGLONG before = qmbench::Ticks();
  const HRESULT result = Prepare(snapshot);
  const LONGLONG after = qmbench::Ticks();
  const bool ok = result == S_OK && GetVolumeRoot(snapshot) != nullptr;
  DestroySnapshot(snapshot);
  cycleTicks += qmbench::Ticks() - start;
  prepareTicks += after - before;
  return ok;
}

bool RawCycle(const Raw& raw, LONGLONG& prepareTicks) {
  RawSnapshot s;
  const LONGLONG before = qmbench::Ticks();
  const bool ok = RawPrepare(raw, s);
  prepareTicks += qmbench::Ticks() - before;
  RawDestroy(raw, s);
  return ok;
}

}  // namespace

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  HMODULE standin = GetModuleHandleW(L"vssapi.dll");
  const Raw raw{reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(standin, kCreateName))),
                reinterpret_cast<FreeFn>(
                    reinterpret_cast<void*>(GetProcAddress(standin, MAKEINTRESOURCEA(kFreePropertiesOrdinal))))};
  if (raw.create == nullptr || raw.free == nullptr) {
    std::printf("the stand-in vssapi.dll is not loaded (WINEDLLOVERRIDES=vssapi=n)\n");
    return 1;
  }
  // Records off: a run this long would otherwise keep every call.
  StandinVssReset();
  StandinVssSetRecording(FALSE);

  LONGLONG ignoredA = 0, ignoredB = 0;
  for (int i = 0; i < kWarmUpCycles; ++i) {
    if (!LibraryCycle(ignoredA, ignoredB) || !RawCycle(raw, ignoredA)) {
      std::printf("a warm-up cycle failed\n");
      return 1;
    }
  }

  const Usage before = Measure();
  LONGLONG libraryPrepare = 0, libraryCycles = 0, rawPrepare = 0;
  int failures = 0;
  for (int i = 0; i < kCycles; ++i) {
    // Alternating the order keeps drift from favouring either side.
    if (i % 2 == 0) {
      failures += LibraryCycle(libraryPrepare, libraryCycles) ? 0 : 1;
      failures += RawCycle(raw, rawPrepare) ? 0 : 1;
    } else {
      failures += RawCycle(raw, rawPrepare) ? 0 : 1;
      failures += LibraryCycle(libraryPrepare, libraryCycles) ? 0 : 1;
    }
  }
  const Usage after = Measure();

  const double frequency = static_cast<double>(qmbench::TicksPerSecond());
  const double seconds = static_cast<double>(libraryCycles) / frequency;
  const double ratio = static_cast<double>(libraryPrepare) / static_cast<double>(rawPrepare);
  if (!before.handles || !after.handles) {
    // A growth that cannot be counted is no result, never a growth of 0.
    std::printf("the handles cannot be counted: %s\n",
                (before.handles ? after.handlesWhyNot : before.handlesWhyNot).c_str());
    return 1;
  }
  const long long handleGrowth = static_cast<long long>(*after.handles) - static_cast<long long>(*before.handles);
  const long long heapGrowth = after.heapBytes - before.heapBytes;
  const long long objectGrowth = (after.liveObjects - before.liveObjects) + (after.liveBlocks - before.liveBlocks);

  std::printf("cycles:                %d (failed: %d)\n", kCycles, failures);
  std::printf("cycles per second:     %.0f\n", kCycles / seconds);
  std::printf("Prepare, library:      %.3f us\n", 1e6 * libraryPrepare / frequency / kCycles);
  std::printf("Prepare, direct calls: %.3f us\n", 1e6 * rawPrepare / frequency / kCycles);
  std::printf("handle growth:         %lld\n", handleGrowth);
  std::printf("heap growth (bytes):   %lld\n", heapGrowth);
  std::printf("stand-in object/string growth: %lld\n", objectGrowth);
  qmbench::PrintRatio("prepare_vs_raw", ratio, kPrepareGoal, 3);
  // Growths are whole counts.
  qmbench::PrintRatio("handle_growth", static_cast<double>(handleGrowth), kGrowthGoal, 0, 0);
  qmbench::PrintRatio("heap_growth_bytes", static_cast<double>(heapGrowth), kGrowthGoal, 0, 0);
  qmbench::PrintRatio("live_object_growth", static_cast<double>(objectGrowth), kGrowthGoal, 0, 0);
  CoUninitialize();
  return failures == 0 ? 0 : 1;
}
