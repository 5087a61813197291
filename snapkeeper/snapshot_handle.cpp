// Construction and teardown of the snapshot handle.
#include "snapshot_handle.h"

#include "text.h"

namespace {

// DeleteSnapshots arguments: this one snapshot, even while a client still has it exposed.
constexpr VSS_OBJECT_TYPE kDeleteObjectType = VSS_OBJECT_SNAPSHOT;
constexpr BOOL kForceDelete = TRUE;

}  // namespace

void* SnapshotHandle::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return qm::heap::Allocate<unsigned char>(size, HEAP_ZERO_MEMORY);
}

void SnapshotHandle::operator delete(void* block) noexcept { qm::heap::Free(block); }

void SnapshotHandle::operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }

SnapshotHandle* SnapshotHandle::Create(const wchar_t* volume) noexcept {
  if (volume == nullptr) return nullptr;  // no name, no handle: nothing is allocated
  SnapshotHandle* handle = new (std::nothrow) SnapshotHandle();
  if (handle == nullptr) return nullptr;
  // Only the copy is kept: the caller may free its string once we return.
  const std::size_t length = qm::text::Length(volume);
  handle->volumeName = qm::HeapPtr<wchar_t>::Allocate(length + 1);
  if (!handle->volumeName) {
    delete handle;
    return nullptr;
  }
  qm::text::CopyUnits(handle->volumeName.get(), volume, length + 1);
  return handle;
}

SnapshotHandle::~SnapshotHandle() { Cleanup(); }

const wchar_t* SnapshotHandle::VolumeRoot() const noexcept {
  return properties ? properties->m_pwszSnapshotDeviceObject : nullptr;
}

void SnapshotHandle::Cleanup() noexcept {
  properties.reset();
  if (snapshotId) {
    // Whichever identifier the buffer holds by now; when no snapshot has it, the failure is moot.
    LONG deletedCount = 0;
    VSS_ID undeletedId = {};
    (void)components->DeleteSnapshots(*snapshotId, kDeleteObjectType, kForceDelete, &deletedCount, &undeletedId);
    snapshotId.reset();
  }
  components.reset();
}
