// The floor of an action's load: a DLL with setupactions.dll's imports, one export and an empty
// DllMain, built by the same toolchain without any runtime (nor the shipped DLL's own entry,
// load configuration and cookie). Loading it costs what the loader does for those imports and
// nothing else; load_bench.exe times setupactions.dll against it, and checks that the two import
// tables are still the same.
#include <windows.h>
#include <msiquery.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

extern "C" {

// Never called for its result: the table makes every import a reference of this DLL.
__declspec(dllexport) const void* __stdcall FloorImport(int index) {
  const void* const imports[] = {
      reinterpret_cast<const void*>(&::MsiGetPropertyW),
      reinterpret_cast<const void*>(&::MsiSetPropertyW),
      reinterpret_cast<const void*>(&::MsiSetMode),
      reinterpret_cast<const void*>(&::RegOpenKeyExW),
      reinterpret_cast<const void*>(&::RegCreateKeyExW),
      reinterpret_cast<const void*>(&::RegQueryValueExW),
      reinterpret_cast<const void*>(&::RegSetValueExW),
      reinterpret_cast<const void*>(&::RegCloseKey),
      reinterpret_cast<const void*>(&::OpenProcessToken),
      reinterpret_cast<const void*>(&::GetTokenInformation),
      reinterpret_cast<const void*>(&::CloseHandle),
      reinterpret_cast<const void*>(&::CreateFileW),
      reinterpret_cast<const void*>(&::WaitNamedPipeW),
      reinterpret_cast<const void*>(&::SetNamedPipeHandleState),
      reinterpret_cast<const void*>(&::WriteFile),
      reinterpret_cast<const void*>(&::CreateEventW),
      reinterpret_cast<const void*>(&::CancelIoEx),
      reinterpret_cast<const void*>(&::GetOverlappedResult),
      reinterpret_cast<const void*>(&::GetLastError),
      reinterpret_cast<const void*>(&::OpenMutexW),
      reinterpret_cast<const void*>(&::WaitForSingleObject),
      reinterpret_cast<const void*>(&::ReleaseMutex),
      reinterpret_cast<const void*>(&::ProcessIdToSessionId),
      reinterpret_cast<const void*>(&::GetCurrentProcessId),
      reinterpret_cast<const void*>(&::GetProcessId),
      reinterpret_cast<const void*>(&::Sleep),
      reinterpret_cast<const void*>(&::CreateToolhelp32Snapshot),
      reinterpret_cast<const void*>(&::Process32FirstW),
      reinterpret_cast<const void*>(&::Process32NextW),
      reinterpret_cast<const void*>(&::Module32FirstW),
      reinterpret_cast<const void*>(&::Thread32First),
      reinterpret_cast<const void*>(&::Thread32Next),
      reinterpret_cast<const void*>(&::OpenProcess),
      reinterpret_cast<const void*>(&::GetExitCodeProcess),
      reinterpret_cast<const void*>(&::TerminateProcess),
      reinterpret_cast<const void*>(&::GetWindowsDirectoryW),
      reinterpret_cast<const void*>(&::CreateProcessW),
      reinterpret_cast<const void*>(&::GetCurrentProcess),
      reinterpret_cast<const void*>(&::GetVersionExW),
      reinterpret_cast<const void*>(&::OutputDebugStringW),
      reinterpret_cast<const void*>(&::LoadLibraryExW),
      reinterpret_cast<const void*>(&::GetProcAddress),
      reinterpret_cast<const void*>(&::FreeLibrary),
      reinterpret_cast<const void*>(&::GetProcessHeap),
      reinterpret_cast<const void*>(&::HeapAlloc),
      reinterpret_cast<const void*>(&::HeapFree),
      reinterpret_cast<const void*>(&::EnumWindows),
      reinterpret_cast<const void*>(&::GetWindowThreadProcessId),
      reinterpret_cast<const void*>(&::PostMessageW),
      reinterpret_cast<const void*>(&::PostThreadMessageW),
      reinterpret_cast<const void*>(&::FindWindowW),
      reinterpret_cast<const void*>(&::WaitForInputIdle),
      reinterpret_cast<const void*>(&::ShellExecuteW),
      reinterpret_cast<const void*>(&::PathCombineW),
  };
  return imports[static_cast<unsigned>(index) % (sizeof imports / sizeof imports[0])];
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
