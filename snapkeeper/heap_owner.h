// Single-pointer owners of process-heap blocks. The handle record is exactly four pointers wide,
// so its owners cannot carry a size beside the pointer the way qm::HeapArray does.
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>

#include "vss_imports.h"

namespace snapkeeper {

// HeapFree on the process heap takes no options.
constexpr DWORD kNoHeapFlags = 0;

// Zero-filled heap storage for one T, or for a run of them; null when empty.
template <typename T>
class HeapPtr {
 public:
  HeapPtr() noexcept = default;
  HeapPtr(const HeapPtr&) = delete;
  HeapPtr& operator=(const HeapPtr&) = delete;
  ~HeapPtr() { reset(); }

  // Releases what is held, then allocates `count` zeroed elements; false when the heap refuses.
  bool Allocate(std::size_t count = 1) noexcept {
    reset();
    if (count == 0 || count > static_cast<std::size_t>(-1) / sizeof(T)) return false;
    ptr_ = static_cast<T*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(T)));
    return ptr_ != nullptr;
  }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // The field reads null before the block goes back to the heap.
  void reset() noexcept {
    if (ptr_ != nullptr) (void)::HeapFree(::GetProcessHeap(), kNoHeapFlags, std::exchange(ptr_, nullptr));
  }

 private:
  T* ptr_ = nullptr;
};

// A VSS_SNAPSHOT_PROP record on our heap whose strings belong to the VSS library: those go back
// through the library's release routine before the record itself is freed.
class SnapshotProperties {
 public:
  SnapshotProperties() noexcept = default;
  SnapshotProperties(const SnapshotProperties&) = delete;
  SnapshotProperties& operator=(const SnapshotProperties&) = delete;
  ~SnapshotProperties() { reset(); }

  bool Allocate() noexcept { return record_.Allocate(); }
  VSS_SNAPSHOT_PROP* get() const noexcept { return record_.get(); }
  VSS_SNAPSHOT_PROP* operator->() const noexcept { return record_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(record_); }

  void reset() noexcept {
    if (!record_) return;
    SnapkeeperFreeSnapshotProperties(record_.get());
    record_.reset();
  }

 private:
  HeapPtr<VSS_SNAPSHOT_PROP> record_;
};

}  // namespace snapkeeper
