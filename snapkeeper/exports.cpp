// The four exports: each creates, calls into or destroys the handle and does nothing else.
#include <windows.h>

#define SNAPKEEPER_API
#include "snapkeeper.h"
#include "snapshot_handle.h"

extern "C" {

SnapshotHandle* WINAPI NewSnapshot(const WCHAR* volumeName) { return SnapshotHandle::Create(volumeName); }

HRESULT WINAPI Prepare(SnapshotHandle* snapshot) {
  if (snapshot == nullptr) return E_POINTER;
  return snapshot->Prepare();
}

const WCHAR* WINAPI GetVolumeRoot(SnapshotHandle* snapshot) {
  return snapshot == nullptr ? nullptr : snapshot->VolumeRoot();
}

void WINAPI DestroySnapshot(SnapshotHandle* snapshot) { delete snapshot; }

}  // extern "C"

// No start-up or shut-down work: everything lives in the caller's handles.
BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
