/* The public header compiles as C, and a C caller sees the four functions with the types that the
 * C++ tests bind: the client may be written in either language. */
#include "snapkeeper.h"

typedef SnapshotHandle*(WINAPI* NewSnapshotC)(const WCHAR*);
typedef HRESULT(WINAPI* PrepareC)(SnapshotHandle*);
typedef const WCHAR*(WINAPI* GetVolumeRootC)(SnapshotHandle*);
typedef void(WINAPI* DestroySnapshotC)(SnapshotHandle*);

/* Unevaluated, so the functions are not referenced: a declaration of another type fails to compile. */
#define SNAPKEEPER_HAS_TYPE(function, type) _Generic(&function, type : 1, default : -1)
typedef char NewSnapshotTypeCheck[SNAPKEEPER_HAS_TYPE(NewSnapshot, NewSnapshotC)];
typedef char PrepareTypeCheck[SNAPKEEPER_HAS_TYPE(Prepare, PrepareC)];
typedef char GetVolumeRootTypeCheck[SNAPKEEPER_HAS_TYPE(GetVolumeRoot, GetVolumeRootC)];
typedef char DestroySnapshotTypeCheck[SNAPKEEPER_HAS_TYPE(DestroySnapshot, DestroySnapshotC)];

int SnapkeeperHeaderIsC(void) {
  NewSnapshotC make = 0;
  PrepareC prepare = 0;
  GetVolumeRootC root = 0;
  DestroySnapshotC destroy = 0;
  return make == 0 && prepare == 0 && root == 0 && destroy == 0;
}
