// The per-volume record behind the opaque handle of snapkeeper.h, and its teardown.
#pragma once

#include <windows.h>

#include <new>

#include "heap_owners.h"
#include "snapshot_properties.h"
#include "vss_imports.h"
#include "win_owners.h"

// One snapshot of one volume. Its state follows from which fields are null:
//   Fresh:    volumeName only;
//   Prepared: all four.
// snapshotId and properties are present only while components is.
class SnapshotHandle {
 public:
  // The record and then the name copy; null, with nothing left allocated, when either fails.
  static SnapshotHandle* Create(const wchar_t* volume) noexcept;

  SnapshotHandle(const SnapshotHandle&) = delete;
  SnapshotHandle& operator=(const SnapshotHandle&) = delete;
  // Cleanup, then the name copy goes with its owner.
  ~SnapshotHandle();

  // The shadow-copy sequence (shadow_copy.cpp). 0 leaves the handle Prepared; any other result
  // leaves it Fresh.
  HRESULT Prepare() noexcept;

  // The snapshot's device path; null unless Prepared.
  const wchar_t* VolumeRoot() const noexcept;

  // Undoes what Prepare built: properties, then the snapshot and its identifier, then the
  // requester. volumeName stays; the handle is Fresh afterwards.
  void Cleanup() noexcept;

  // The record lives on the process heap so that a failed allocation is a null result.
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

 private:
  SnapshotHandle() noexcept = default;

  // Writes the failing step's message, runs Cleanup and hands the step's result back.
  HRESULT Fail(const wchar_t* message, HRESULT result) noexcept;
  // The same for a failing maker of an asynchronous operation.
  HRESULT FailMaking(qm::ComRef<IVssAsync>& operation, const wchar_t* message, HRESULT result) noexcept;

  qm::HeapPtr<wchar_t> volumeName;
  qm::ComRef<IVssBackupComponents> components;
  qm::HeapPtr<VSS_ID> snapshotId;
  snapkeeper::SnapshotProperties properties;
};

static_assert(sizeof(SnapshotHandle) == 4 * sizeof(void*), "the handle record is four pointers wide");
