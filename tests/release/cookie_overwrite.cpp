// cookie_overwrite.exe <ready event>: a stack buffer overrun in snapkeeper.dll, as an attacker's
// write would cause it, played by changing the DLL's cookie while Prepare (which has a cookie in
// its frame) waits in its first VSS call. The epilogue's check must end the process at once
// with STATUS_STACK_BUFFER_OVERRUN (__fastfail); Prepare returning is the fault, which ends this
// program with kPrepareReturned. The ready event is set just before the call.
#include <windows.h>

#include "import_slot.h"
#include "loaded_cookie.h"
#include "snapkeeper.h"

namespace {

constexpr UINT kPrepareReturned = 1;
constexpr UINT kNotSetUp = 2;
constexpr char kVssapi[] = "VSSAPI.DLL";
constexpr char kCreateDecorated[] = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";

ULONGLONG* cookie = nullptr;

HRESULT WINAPI OverwriteTheCookie(void** /*components*/) {
  *cookie = ~*cookie;
  return E_ACCESSDENIED;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return kNotSetUp;
  HMODULE dll = LoadLibraryW(L"snapkeeper.dll");
  if (dll == nullptr) return kNotSetUp;
  cookie = qmtest::release::LoadedCookie(dll);
  void** slot = qmtest::FindImportSlot(dll, kVssapi, kCreateDecorated);
  const auto newSnapshot = reinterpret_cast<decltype(&NewSnapshot)>(GetProcAddress(dll, "NewSnapshot"));
  const auto prepare = reinterpret_cast<decltype(&Prepare)>(GetProcAddress(dll, "Prepare"));
  if (cookie == nullptr || slot == nullptr || newSnapshot == nullptr || prepare == nullptr) return kNotSetUp;
  DWORD protection = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return kNotSetUp;
  *slot = reinterpret_cast<void*>(&OverwriteTheCookie);
  SnapshotHandle* snapshot = newSnapshot(L"C:\\");
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
  if (snapshot == nullptr || ready == nullptr || !SetEvent(ready)) return kNotSetUp;
  (void)prepare(snapshot);
  return kPrepareReturned;
}
