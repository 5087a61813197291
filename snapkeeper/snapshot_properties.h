// The snapshot's properties record: on our heap, with strings inside that belong to the VSS
// library. Those go back through the library's release routine before the record is freed.
#pragma once

#include <windows.h>

#include <cstddef>

#include "heap_owners.h"
#include "unique_resource.h"
#include "vss_imports.h"

namespace snapkeeper {

struct SnapshotPropertiesTraits {
  static std::nullptr_t Empty() noexcept { return nullptr; }
  static void Close(VSS_SNAPSHOT_PROP* record) noexcept {
    ::SnapkeeperFreeSnapshotProperties(record);
    qm::heap::Free(record);
  }
};

class SnapshotProperties : public qm::UniqueResource<VSS_SNAPSHOT_PROP*, SnapshotPropertiesTraits> {
 public:
  // A zero-filled record, after the strings of one held before go back; false when the heap
  // refuses.
  bool Allocate() noexcept {
    reset();
    reset(qm::heap::Allocate<VSS_SNAPSHOT_PROP>(1, HEAP_ZERO_MEMORY));
    return static_cast<bool>(*this);
  }
};

}  // namespace snapkeeper
