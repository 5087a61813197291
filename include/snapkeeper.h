/* snapkeeper.dll: read a volume through a Volume Shadow Copy Service snapshot.
 *
 * One handle stands for one snapshot of one volume. Call order:
 *   NewSnapshot -> Prepare (again after a failure, if wished) -> GetVolumeRoot (any number of
 *   times) -> DestroySnapshot (exactly once).
 * The calling thread must have initialised COM (and done whatever else a VSS requester process
 * needs) before Prepare or DestroySnapshot; the library never initialises COM itself.
 * Diagnostics go to the debugger output channel only, and only from Prepare.
 *
 * Threads and lifetimes. The library takes no locks, so the caller keeps these rules:
 *   - a handle belongs to one thread at a time: never call two functions on the same handle at
 *     once (two threads preparing one handle leak requesters and can crash);
 *   - different handles may be used on different threads at the same time; they share nothing;
 *   - DestroySnapshot exactly once, after the last call on the handle has returned; the handle
 *     and the text GetVolumeRoot gave are gone afterwards. A second DestroySnapshot on the
 *     same handle reads and frees memory that was already freed: expect a crash. One during
 *     another thread's Prepare frees memory that is still in use;
 *   - Prepare waits for the VSS service without a time limit: call it on a thread that may block.
 *
 * Usable from C and C++. The handle is opaque: its layout is the library's own.
 */
#ifndef SNAPKEEPER_H_
#define SNAPKEEPER_H_

#include <windows.h>

#ifndef SNAPKEEPER_API
#define SNAPKEEPER_API __declspec(dllimport)
#endif

#ifdef __cplusplus
class SnapshotHandle;
extern "C" {
#else
typedef struct SnapshotHandle SnapshotHandle;
#endif

/* Makes a handle for `volumeName` (UTF-16, zero-terminated) in the Fresh state; a null name gives
 * null, with nothing allocated.
 * The name is copied; the caller may free or overwrite its string as soon as this returns. It is
 * handed later, unchanged, to the VSS service, which alone decides what it accepts (an empty name
 * included). No VSS or COM call is made.
 * Returns null when the handle or the copy of the name cannot be allocated; nothing is left
 * allocated then. */
SNAPKEEPER_API SnapshotHandle* WINAPI NewSnapshot(const WCHAR* volumeName);

/* Takes the snapshot. Blocks until the VSS service has finished (each of its three asynchronous
 * phases is waited for without a time limit).
 * Returns 0 when the snapshot has been taken (the handle is Prepared); otherwise the nonzero
 * result of the VSS call that failed, unchanged (positive results count as failures too), and the
 * handle is Fresh again with everything the attempt created undone, so it may be prepared again.
 * Out of memory for the snapshot identifier or its properties record fails that step with
 * E_OUTOFMEMORY. A failing call that hands out its requester or operation object anyway (as a
 * positive result may) has that object released, so nothing is kept and the handle is Fresh.
 * Choices of this library:
 *   - a null handle returns E_POINTER and does nothing;
 *   - a handle that is already Prepared is refused with
 *     HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED) (0x800704DF); the handle keeps its requester,
 *     snapshot and properties untouched, no VSS call is made and no message is written. */
SNAPKEEPER_API HRESULT WINAPI Prepare(SnapshotHandle* snapshot);

/* The device path under which the frozen volume can be read, or null while the handle is not
 * Prepared. The text belongs to the handle: do not free it, do not use it after DestroySnapshot.
 * The same pointer is returned on every call until then. A null handle returns null. */
SNAPKEEPER_API const WCHAR* WINAPI GetVolumeRoot(SnapshotHandle* snapshot);

/* Deletes the snapshot (if one was taken), releases the VSS requester and frees the handle.
 * A Fresh handle is freed without any VSS call. A null handle is ignored. Reports nothing.
 * Exactly once per handle: a second call reads and frees memory already freed (expect a crash). */
SNAPKEEPER_API void WINAPI DestroySnapshot(SnapshotHandle* snapshot);

#ifdef __cplusplus
}
#endif

#endif /* SNAPKEEPER_H_ */
