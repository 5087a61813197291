// What the frame boundary tests stand on: storage for the property text that shows any access
// past its end, and a watch on the first step of each body's work that refuses it.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "import_seam.h"

namespace qmtest::frame {

namespace imp = qmtest::imp;

inline const HINSTANCE kLaunchRefused = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_ACCESSDENIED));

// Serves the DLL's HeapAlloc from blocks that end exactly where a guard page begins, so any
// read or write past the end of the text shows as an overrun; can refuse allocations.
class PlacedStorage {
 public:
  struct Block {
    SIZE_T bytes;
    BYTE* region;
    BYTE* data;
    BYTE* guard;
    int frees;
  };

  explicit PlacedStorage(qmtest::Seam& seam) {
    seam.Answer<imp::HeapAlloc>([this](HANDLE, DWORD, SIZE_T bytes) -> LPVOID { return Place(bytes); });
    seam.Fail<imp::HeapAlloc>([this](HANDLE, DWORD, SIZE_T bytes) { return refuse || bytes > refuseAbove; }, nullptr,
                              ERROR_NOT_ENOUGH_MEMORY);
    seam.Watch<imp::HeapAlloc>([this](const qmtest::CallOf<imp::HeapAlloc>&) { ++allocations; });
    seam.Answer<imp::HeapFree>([this](auto original, HANDLE heap, DWORD flags, LPVOID data) -> BOOL {
      for (Block& block : blocks) {
        if (block.data == data) {
          ++block.frees;
          return TRUE;
        }
      }
      ++foreignFrees;
      return original(heap, flags, data);
    });
    current_ = this;
    handler_ = AddVectoredExceptionHandler(1, &OnException);
  }
  ~PlacedStorage() {
    RemoveVectoredExceptionHandler(handler_);
    current_ = nullptr;
    Clear();
  }
  PlacedStorage(const PlacedStorage&) = delete;
  PlacedStorage& operator=(const PlacedStorage&) = delete;

  void Clear() {
    for (const Block& block : blocks) VirtualFree(block.region, 0, MEM_RELEASE);
    blocks.clear();
    allocations = 0;
    foreignFrees = 0;
    overruns = 0;
  }

  std::vector<Block> blocks;
  int allocations = 0;
  int foreignFrees = 0;
  int overruns = 0;
  bool refuse = false;
  SIZE_T refuseAbove = static_cast<SIZE_T>(-1);

 private:
  static SIZE_T PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
  }

  LPVOID Place(SIZE_T bytes) {
    const SIZE_T page = PageSize();
    const SIZE_T dataPages = (bytes + page - 1) / page;
    auto* region =
        static_cast<BYTE*>(VirtualAlloc(nullptr, (dataPages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (region == nullptr) return nullptr;
    BYTE* guard = region + dataPages * page;
    DWORD old = 0;
    (void)VirtualProtect(guard, page, PAGE_READWRITE | PAGE_GUARD, &old);
    blocks.push_back({bytes, region, guard - bytes, guard, 0});
    return guard - bytes;  // zero-filled, as HEAP_ZERO_MEMORY asks
  }

  // The system lifts the guard when it reports the access, so the access then succeeds.
  static LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    if (current_ == nullptr || info->ExceptionRecord->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto address = reinterpret_cast<BYTE*>(info->ExceptionRecord->ExceptionInformation[1]);
    const SIZE_T page = PageSize();
    for (const Block& block : current_->blocks) {
      if (address >= block.guard && address < block.guard + page) {
        ++current_->overruns;
        return EXCEPTION_CONTINUE_EXECUTION;
      }
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  static inline PlacedStorage* current_ = nullptr;
  PVOID handler_ = nullptr;
};

// Counts the first step of each body's work and fails it at the seam, so nothing is loaded,
// ended or started: the driver probe's load of the vendor library, the shell shutdown's process
// snapshot and the client start's open of the client mutex (whose launch that follows, when
// the registry names a program, is refused too).
class WorkWatch {
 public:
  explicit WorkWatch(qmtest::Seam& seam) {
    seam.Fail<imp::LoadLibraryExW>(qmtest::kEveryCall, nullptr, ERROR_MOD_NOT_FOUND);
    seam.Fail<imp::CreateToolhelp32Snapshot>(qmtest::kEveryCall, INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
    seam.Fail<imp::OpenMutexW>(qmtest::kEveryCall, nullptr, ERROR_FILE_NOT_FOUND);  // no client running
    seam.Fail<imp::ShellExecuteW>(qmtest::kEveryCall, kLaunchRefused, ERROR_ACCESS_DENIED);
    seam.Watch<imp::LoadLibraryExW>(
        [this](const qmtest::CallOf<imp::LoadLibraryExW>& call) { loads.push_back(call.arg<0>()); });
    seam.Watch<imp::CreateToolhelp32Snapshot>(
        [this](const qmtest::CallOf<imp::CreateToolhelp32Snapshot>&) { ++snapshots; });
    seam.Watch<imp::OpenMutexW>([this](const qmtest::CallOf<imp::OpenMutexW>&) { ++clientStarts; });
    seam.Watch<imp::ShellExecuteW>([this](const qmtest::CallOf<imp::ShellExecuteW>&) { ++launches; });
  }
  void Clear() {
    loads.clear();
    snapshots = 0;
    clientStarts = 0;
    launches = 0;
  }
  std::vector<std::wstring> loads;  // what the driver probe asked to load
  int snapshots = 0;
  int clientStarts = 0;  // opens of the client mutex, the client start's first step
  int launches = 0;
};

}  // namespace qmtest::frame
