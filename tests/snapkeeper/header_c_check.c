/* The public header compiles as C: the client may be written in either language. */
#include "snapkeeper.h"

typedef SnapshotHandle* (WINAPI* NewSnapshotC)(const WCHAR*);
typedef HRESULT (WINAPI* PrepareC)(SnapshotHandle*);
typedef const WCHAR* (WINAPI* GetVolumeRootC)(SnapshotHandle*);
typedef void (WINAPI* DestroySnapshotC)(SnapshotHandle*);

int SnapkeeperHeaderIsC(void) {
  NewSnapshotC make = 0;
  PrepareC prepare = 0;
  GetVolumeRootC root = 0;
  DestroySnapshotC destroy = 0;
  return make == 0 && prepare == 0 && root == 0 && destroy == 0;
}
