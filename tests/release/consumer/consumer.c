/* A C client of snapkeeper.dll, built against the unpacked release alone: a snapshot of a
 * folder-backed volume taken, read and deleted through the four exports, and a failing step of
 * the VSS service (the stand-in's, scripted through its control export) reported with its result.
 * One line per step, then "consumer: all steps held" and exit code 0, or the failed steps. */
#include <windows.h>
#include <objbase.h>

#include "snapkeeper.h"
#include "consumer_io.h"

/* The stand-in VSS service's control: the next call of a step fails with the given result. */
typedef void(WINAPI* FailNextFn)(int step, HRESULT result, BOOL afterWork);
#define STANDIN_DO_SNAPSHOT_SET 10
#define SCRIPTED_FAILURE ((HRESULT)0x80042302L) /* VSS_E_UNEXPECTED */

static const char kBefore[] = "written before the snapshot";
static const char kAfter[] = "written after it";

static void SnapshotOfFolder(const WCHAR* volume, int* failures) {
  WCHAR live[MAX_PATH];
  WCHAR frozen[MAX_PATH];
  SnapshotHandle* snapshot;
  const WCHAR* root;
  HRESULT prepared;
  Check(JoinPath(live, volume, L"report.txt") && WriteText(live, kBefore), "a file on the volume", failures);
  snapshot = NewSnapshot(volume);
  Check(snapshot != NULL, "NewSnapshot gave a handle", failures);
  if (snapshot == NULL) return;
  Check(GetVolumeRoot(snapshot) == NULL, "GetVolumeRoot before Prepare gave null", failures);
  prepared = Prepare(snapshot);
  SayHex("Prepare gave", (DWORD)prepared);
  Check(prepared == S_OK, "the snapshot was taken", failures);
  root = GetVolumeRoot(snapshot);
  Check(root != NULL, "GetVolumeRoot gave the snapshot's device path", failures);
  if (root != NULL) {
    Check(WriteText(live, kAfter), "the live file changed", failures);
    Check(JoinPath(frozen, root, L"report.txt") && HoldsText(frozen, kBefore),
          "the snapshot shows the file as it was before the change", failures);
  }
  DestroySnapshot(snapshot);
  Check(root == NULL || GetFileAttributesW(root) == INVALID_FILE_ATTRIBUTES, "DestroySnapshot deleted the snapshot",
        failures);
  (void)DeleteFileW(live);
}

static void FailingStep(int* failures) {
  HMODULE vss = GetModuleHandleW(L"vssapi.dll");
  FailNextFn failNext = NULL;
  SnapshotHandle* snapshot;
  HRESULT prepared;
  if (vss != NULL) failNext = (FailNextFn)(void*)GetProcAddress(vss, "StandinVssFailNext");
  Check(failNext != NULL, "the stand-in's control was found", failures);
  if (failNext == NULL) return;
  failNext(STANDIN_DO_SNAPSHOT_SET, SCRIPTED_FAILURE, FALSE);
  snapshot = NewSnapshot(L"C:\\");
  prepared = Prepare(snapshot);
  SayHex("Prepare with DoSnapshotSet failing gave", (DWORD)prepared);
  Check(prepared == SCRIPTED_FAILURE, "the failing step's result came back unchanged", failures);
  Check(GetVolumeRoot(snapshot) == NULL, "no device path after the failure", failures);
  DestroySnapshot(snapshot);
}

void WINAPI ConsumerEntry(void) {
  int failures = 0;
  WCHAR temp[MAX_PATH];
  WCHAR volume[MAX_PATH];
  HRESULT com = CoInitializeEx(NULL, COINIT_MULTITHREADED);
  Check(SUCCEEDED(com), "COM initialised", &failures);
  Check(GetTempPathW(MAX_PATH, temp) != 0 && JoinPath(volume, temp, L"consumer-c-volume") &&
            (CreateDirectoryW(volume, NULL) || GetLastError() == ERROR_ALREADY_EXISTS),
        "the volume's folder exists", &failures);
  SnapshotOfFolder(volume, &failures);
  FailingStep(&failures);
  (void)RemoveDirectoryW(volume);
  if (SUCCEEDED(com)) CoUninitialize();
  Say(failures == 0 ? "consumer: all steps held" : "consumer: some steps failed");
  ExitProcess(failures == 0 ? 0 : 1);
}
