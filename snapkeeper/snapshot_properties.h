// The snapshot's properties record: on our heap, with strings inside that belong to the VSS
// library. Those go back through the library's release routine before the record is freed.
#pragma once

#include <windows.h>

#include "heap_owners.h"
#include "vss_imports.h"

namespace snapkeeper {

class SnapshotProperties {
 public:
  SnapshotProperties() noexcept = default;
  SnapshotProperties(const SnapshotProperties&) = delete;
  SnapshotProperties& operator=(const SnapshotProperties&) = delete;
  ~SnapshotProperties() { reset(); }

  // A zero-filled record, after the strings of one held before go back; false when the heap
  // refuses.
  bool Allocate() noexcept {
    reset();
    record_ = qm::HeapPtr<VSS_SNAPSHOT_PROP>::Allocate();
    return static_cast<bool>(record_);
  }
  VSS_SNAPSHOT_PROP* get() const noexcept { return record_.get(); }
  VSS_SNAPSHOT_PROP* operator->() const noexcept { return record_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(record_); }

  void reset() noexcept {
    if (!record_) return;
    SnapkeeperFreeSnapshotProperties(record_.get());
    record_.reset();
  }

 private:
  qm::HeapPtr<VSS_SNAPSHOT_PROP> record_;
};

}  // namespace snapkeeper
