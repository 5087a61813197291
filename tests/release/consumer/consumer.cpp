// A C++ client of snapkeeper.dll, built against the unpacked release alone: the handle held by an
// owner of the program's own, a snapshot of a folder-backed volume taken, read and deleted, and a
// failing step of the VSS service (the stand-in's, scripted through its control export) whose
// positive result counts as the failure it is. One line per step, then "consumer: all steps held"
// and exit code 0, or the failed steps.
#include <windows.h>
#include <objbase.h>

#include "snapkeeper.h"
#include "consumer_io.h"

namespace {

using FailNextFn = void(WINAPI*)(int step, HRESULT result, BOOL afterWork);
constexpr int kStandinPrepareForBackup = 8;
constexpr HRESULT kScriptedPositive = 0x0004230F;  // a success code the library must not take for one
constexpr char kBefore[] = "written before the snapshot";
constexpr char kAfter[] = "written after it";

// One snapshot handle, destroyed exactly once.
class Snapshot {
 public:
  explicit Snapshot(const WCHAR* volume) : handle_(NewSnapshot(volume)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { DestroySnapshot(handle_); }
  SnapshotHandle* get() const { return handle_; }

 private:
  SnapshotHandle* handle_;
};

void SnapshotOfFolder(const WCHAR* volume, int& failures) {
  WCHAR live[MAX_PATH];
  WCHAR frozen[MAX_PATH];
  WCHAR root[MAX_PATH];
  root[0] = L'\0';  // not `= L""`: zeroing the whole buffer would be a memset call, and there is no runtime
  Check(JoinPath(live, volume, L"report.txt") && WriteText(live, kBefore), "a file on the volume", &failures);
  {
    Snapshot snapshot(volume);
    Check(snapshot.get() != nullptr, "NewSnapshot gave a handle", &failures);
    const HRESULT prepared = Prepare(snapshot.get());
    SayHex("Prepare gave", static_cast<DWORD>(prepared));
    Check(prepared == S_OK, "the snapshot was taken", &failures);
    const WCHAR* device = GetVolumeRoot(snapshot.get());
    Check(device != nullptr && device == GetVolumeRoot(snapshot.get()), "the same device path on every call",
          &failures);
    if (device == nullptr) return;
    Check(JoinPath(root, device, L""), "the device path fits a path buffer", &failures);
    Check(WriteText(live, kAfter), "the live file changed", &failures);
    Check(JoinPath(frozen, device, L"report.txt") && HoldsText(frozen, kBefore),
          "the snapshot shows the file as it was before the change", &failures);
  }
  Check(GetFileAttributesW(root) == INVALID_FILE_ATTRIBUTES, "the owner's DestroySnapshot deleted the snapshot",
        &failures);
  (void)DeleteFileW(live);
}

void FailingStep(int& failures) {
  HMODULE vss = GetModuleHandleW(L"vssapi.dll");
  auto failNext = vss != nullptr
                      ? reinterpret_cast<FailNextFn>(reinterpret_cast<void*>(GetProcAddress(vss, "StandinVssFailNext")))
                      : nullptr;
  Check(failNext != nullptr, "the stand-in's control was found", &failures);
  if (failNext == nullptr) return;
  failNext(kStandinPrepareForBackup, kScriptedPositive, FALSE);
  Snapshot snapshot(L"C:\\");
  const HRESULT prepared = Prepare(snapshot.get());
  SayHex("Prepare with PrepareForBackup giving a positive code gave", static_cast<DWORD>(prepared));
  Check(prepared == kScriptedPositive, "the positive result came back unchanged, as a failure", &failures);
  Check(GetVolumeRoot(snapshot.get()) == nullptr, "no device path after the failure", &failures);
}

}  // namespace

extern "C" void WINAPI ConsumerEntry() {
  int failures = 0;
  WCHAR temp[MAX_PATH];
  WCHAR volume[MAX_PATH];
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Check(SUCCEEDED(com), "COM initialised", &failures);
  Check(GetTempPathW(MAX_PATH, temp) != 0 && JoinPath(volume, temp, L"consumer-cpp-volume") &&
            (CreateDirectoryW(volume, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS),
        "the volume's folder exists", &failures);
  SnapshotOfFolder(volume, failures);
  FailingStep(failures);
  (void)RemoveDirectoryW(volume);
  if (SUCCEEDED(com)) CoUninitialize();
  Say(failures == 0 ? "consumer: all steps held" : "consumer: some steps failed");
  ExitProcess(failures == 0 ? 0 : 1);
}
