// The one declaration of every function the two DLLs import: its signature (the SDK's own), the
// failure it gives when a test makes it fail, and what a successful call hands out or takes back.
// Everything that reaches the DLLs' import tables (the seam, the fault injection, the scripted
// worlds, the fixtures, the import-table tests) is configured from here; no test declares an
// import again.
#pragma once

#include <windows.h>
#include <msiquery.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace qmtest {

// What a successful call hands out or takes back.
enum class Resource { kHandle, kKey, kModule, kHeapBlock };

// What the DLL holds, through its imports, of what it obtained during one run.
class Tally {
 public:
  void Acquire(Resource kind, const void* item) { held_[Index(kind)].insert(item); }
  // A release of something not obtained in the run is noted (a double release shows up here).
  void Release(Resource kind, const void* item, const char* how);
  bool Empty() const;
  std::size_t Held(Resource kind) const { return held_[Index(kind)].size(); }
  const std::vector<std::string>& StrayReleases() const { return stray_; }
  std::string Describe() const;
  void Clear() { *this = Tally{}; }

 private:
  static std::size_t Index(Resource kind) { return static_cast<std::size_t>(kind); }
  std::multiset<const void*> held_[4];
  std::vector<std::string> stray_;
};

enum class ImportKind {
  kFails,       // a test can make the k-th call fail, as Fail() gives it
  kCannotFail,  // the platform gives it no failure the DLL could see: counted and recorded only
};

namespace imp {

inline constexpr char kKernel32[] = "KERNEL32.dll";
inline constexpr char kAdvapi32[] = "ADVAPI32.dll";
inline constexpr char kUser32[] = "USER32.dll";
inline constexpr char kShell32[] = "SHELL32.dll";
inline constexpr char kShlwapi[] = "SHLWAPI.dll";
inline constexpr char kMsi[] = "msi.dll";
inline constexpr char kCrt[] = "msvcrt.dll";
inline constexpr char kVssapi[] = "VSSAPI.DLL";

// What each entry has: Fn, kDll, kName (null for an import by ordinal), kOrdinal, kKind, kFailure
// (the failure, or why there is none), Fail(next, args...) for kFails (`next` is what the call
// would have reached: a test's answer, else the platform), and Track(tally,
// result, args...) for what a call hands out or takes back. kIgnoredRelease marks a release whose
// result the DLL may ignore, so that failing it changes no outcome.
template <typename F>
struct Entry {
  using Fn = F;
  static constexpr WORD kOrdinal = 0;
  static constexpr bool kIgnoredRelease = false;
  template <typename... T>
  static void Track(Tally&, T&&...) {}
};

template <typename T>
T WithError(DWORD error, T value) {
  ::SetLastError(error);
  return value;
}

#define QM_IMPORT(entry, dll, kind, failure)            \
  static constexpr const char* kDll = dll;              \
  static constexpr const char* kName = #entry;          \
  static constexpr ImportKind kKind = ImportKind::kind; \
  static constexpr const char* kFailure = failure

// ---- Windows Installer: the property calls by ordinal.
struct MsiGetPropertyW : Entry<decltype(&::MsiGetPropertyW)> {
  static constexpr const char* kDll = kMsi;
  static constexpr const char* kName = nullptr;
  static constexpr WORD kOrdinal = 74;
  static constexpr ImportKind kKind = ImportKind::kFails;
  static constexpr const char* kFailure = "ERROR_FUNCTION_FAILED";
  template <typename Next>
  static UINT Fail(Next, MSIHANDLE, LPCWSTR, LPWSTR, LPDWORD) {
    return ERROR_FUNCTION_FAILED;
  }
};
struct MsiSetPropertyW : Entry<decltype(&::MsiSetPropertyW)> {
  static constexpr const char* kDll = kMsi;
  static constexpr const char* kName = nullptr;
  static constexpr WORD kOrdinal = 145;
  static constexpr ImportKind kKind = ImportKind::kFails;
  static constexpr const char* kFailure = "ERROR_FUNCTION_FAILED";
  template <typename Next>
  static UINT Fail(Next, MSIHANDLE, LPCWSTR, LPCWSTR) {
    return ERROR_FUNCTION_FAILED;
  }
};

// By name: the run mode that asks for a restart at the end of the installation.
struct MsiSetMode : Entry<decltype(&::MsiSetMode)> {
  QM_IMPORT(MsiSetMode, kMsi, kFails, "ERROR_FUNCTION_FAILED");
  template <typename Next>
  static UINT Fail(Next, MSIHANDLE, MSIRUNMODE, BOOL) {
    return ERROR_FUNCTION_FAILED;
  }
};

// ---- Registry. Opens and creates null the key on failure, as the platform does.
struct RegOpenKeyExW : Entry<decltype(&::RegOpenKeyExW)> {
  QM_IMPORT(RegOpenKeyExW, kAdvapi32, kFails, "ERROR_ACCESS_DENIED, key nulled");
  template <typename Next>
  static LSTATUS Fail(Next, HKEY, LPCWSTR, DWORD, REGSAM, PHKEY out) {
    if (out != nullptr) *out = nullptr;
    return ERROR_ACCESS_DENIED;
  }
  static void Track(Tally& t, LSTATUS result, HKEY, LPCWSTR, DWORD, REGSAM, PHKEY out) {
    if (result == ERROR_SUCCESS) t.Acquire(Resource::kKey, *out);
  }
};
struct RegCreateKeyExW : Entry<decltype(&::RegCreateKeyExW)> {
  QM_IMPORT(RegCreateKeyExW, kAdvapi32, kFails, "ERROR_ACCESS_DENIED, key nulled");
  template <typename Next>
  static LSTATUS Fail(Next, HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, PHKEY out,
                      LPDWORD) {
    if (out != nullptr) *out = nullptr;
    return ERROR_ACCESS_DENIED;
  }
  static void Track(Tally& t, LSTATUS result, HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*,
                    PHKEY out, LPDWORD) {
    if (result == ERROR_SUCCESS) t.Acquire(Resource::kKey, *out);
  }
};
struct RegQueryValueExW : Entry<decltype(&::RegQueryValueExW)> {
  QM_IMPORT(RegQueryValueExW, kAdvapi32, kFails, "ERROR_ACCESS_DENIED, data untouched");
  template <typename Next>
  static LSTATUS Fail(Next, HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
    return ERROR_ACCESS_DENIED;
  }
};
struct RegSetValueExW : Entry<decltype(&::RegSetValueExW)> {
  QM_IMPORT(RegSetValueExW, kAdvapi32, kFails, "ERROR_ACCESS_DENIED, nothing written");
  template <typename Next>
  static LSTATUS Fail(Next, HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) {
    return ERROR_ACCESS_DENIED;
  }
};
struct RegCloseKey : Entry<decltype(&::RegCloseKey)> {
  QM_IMPORT(RegCloseKey, kAdvapi32, kFails, "ERROR_INVALID_HANDLE after closing (a close result is only ever ignored)");
  static constexpr bool kIgnoredRelease = true;
  template <typename Next>
  static LSTATUS Fail(Next original, HKEY key) {
    (void)original(key);
    return ERROR_INVALID_HANDLE;
  }
  static void Track(Tally& t, LSTATUS, HKEY key) { t.Release(Resource::kKey, key, "RegCloseKey"); }
};

// ---- Tokens.
struct OpenProcessToken : Entry<decltype(&::OpenProcessToken)> {
  QM_IMPORT(OpenProcessToken, kAdvapi32, kFails, "FALSE, ERROR_ACCESS_DENIED");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, DWORD, PHANDLE) {
    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  }
  static void Track(Tally& t, BOOL result, HANDLE, DWORD, PHANDLE token) {
    if (result != FALSE) t.Acquire(Resource::kHandle, *token);
  }
};
struct GetTokenInformation : Entry<decltype(&::GetTokenInformation)> {
  QM_IMPORT(GetTokenInformation, kAdvapi32, kFails, "FALSE, ERROR_ACCESS_DENIED");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD) {
    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  }
};

// ---- Kernel handles.
struct CloseHandle : Entry<decltype(&::CloseHandle)> {
  QM_IMPORT(CloseHandle, kKernel32, kFails,
            "FALSE, ERROR_INVALID_HANDLE after closing (a close result is only ever ignored)");
  static constexpr bool kIgnoredRelease = true;
  template <typename Next>
  static BOOL Fail(Next original, HANDLE h) {
    (void)original(h);
    return WithError<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  static void Track(Tally& t, BOOL, HANDLE h) { t.Release(Resource::kHandle, h, "CloseHandle"); }
};
struct CreateFileW : Entry<decltype(&::CreateFileW)> {
  QM_IMPORT(CreateFileW, kKernel32, kFails, "INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED");
  template <typename Next>
  static HANDLE Fail(Next, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    return WithError<HANDLE>(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  static void Track(Tally& t, HANDLE result, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    if (result != INVALID_HANDLE_VALUE) t.Acquire(Resource::kHandle, result);
  }
};
struct CreateEventW : Entry<decltype(&::CreateEventW)> {
  QM_IMPORT(CreateEventW, kKernel32, kFails, "NULL, ERROR_NOT_ENOUGH_MEMORY");
  template <typename Next>
  static HANDLE Fail(Next, LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
    return WithError<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  static void Track(Tally& t, HANDLE result, LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
    if (result != nullptr) t.Acquire(Resource::kHandle, result);
  }
};
struct CreateProcessW : Entry<decltype(&::CreateProcessW)> {
  QM_IMPORT(CreateProcessW, kKernel32, kFails, "FALSE, ERROR_FILE_NOT_FOUND");
  template <typename Next>
  static BOOL Fail(Next, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                   LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
    return WithError<BOOL>(ERROR_FILE_NOT_FOUND, FALSE);
  }
  static void Track(Tally& t, BOOL result, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                    LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
    if (result == FALSE) return;
    t.Acquire(Resource::kHandle, info->hProcess);
    t.Acquire(Resource::kHandle, info->hThread);
  }
};
struct CreateToolhelp32Snapshot : Entry<decltype(&::CreateToolhelp32Snapshot)> {
  QM_IMPORT(CreateToolhelp32Snapshot, kKernel32, kFails, "INVALID_HANDLE_VALUE, ERROR_NOT_ENOUGH_MEMORY");
  template <typename Next>
  static HANDLE Fail(Next, DWORD, DWORD) {
    return WithError<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  }
  static void Track(Tally& t, HANDLE result, DWORD, DWORD) {
    if (result != INVALID_HANDLE_VALUE) t.Acquire(Resource::kHandle, result);
  }
};
struct OpenMutexW : Entry<decltype(&::OpenMutexW)> {
  QM_IMPORT(OpenMutexW, kKernel32, kFails, "NULL, ERROR_ACCESS_DENIED");
  template <typename Next>
  static HANDLE Fail(Next, DWORD, BOOL, LPCWSTR) {
    return WithError<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  }
  static void Track(Tally& t, HANDLE result, DWORD, BOOL, LPCWSTR) {
    if (result != nullptr) t.Acquire(Resource::kHandle, result);
  }
};
struct ReleaseMutex : Entry<decltype(&::ReleaseMutex)> {
  QM_IMPORT(ReleaseMutex, kKernel32, kFails,
            "FALSE, ERROR_NOT_OWNER after releasing (a release result is only ever ignored)");
  static constexpr bool kIgnoredRelease = true;
  template <typename Next>
  static BOOL Fail(Next original, HANDLE mutex) {
    (void)original(mutex);
    return WithError<BOOL>(ERROR_NOT_OWNER, FALSE);
  }
};
struct OpenProcess : Entry<decltype(&::OpenProcess)> {
  QM_IMPORT(OpenProcess, kKernel32, kFails, "NULL, ERROR_ACCESS_DENIED");
  template <typename Next>
  static HANDLE Fail(Next, DWORD, BOOL, DWORD) {
    return WithError<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  }
  static void Track(Tally& t, HANDLE result, DWORD, BOOL, DWORD) {
    if (result != nullptr) t.Acquire(Resource::kHandle, result);
  }
};

// ---- Pipes and the overlapped command write.
struct SetNamedPipeHandleState : Entry<decltype(&::SetNamedPipeHandleState)> {
  QM_IMPORT(SetNamedPipeHandleState, kKernel32, kFails, "FALSE, ERROR_ACCESS_DENIED");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPDWORD, LPDWORD, LPDWORD) {
    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  }
};
struct WriteFile : Entry<decltype(&::WriteFile)> {
  QM_IMPORT(WriteFile, kKernel32, kFails, "FALSE, ERROR_NO_DATA, nothing written");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    return WithError<BOOL>(ERROR_NO_DATA, FALSE);
  }
};
struct WaitNamedPipeW : Entry<decltype(&::WaitNamedPipeW)> {
  QM_IMPORT(WaitNamedPipeW, kKernel32, kFails, "FALSE, ERROR_SEM_TIMEOUT");
  template <typename Next>
  static BOOL Fail(Next, LPCWSTR, DWORD) {
    return WithError<BOOL>(ERROR_SEM_TIMEOUT, FALSE);
  }
};
struct CancelIoEx : Entry<decltype(&::CancelIoEx)> {
  QM_IMPORT(CancelIoEx, kKernel32, kFails, "FALSE, ERROR_NOT_FOUND (as if the write had completed meanwhile)");
  static constexpr bool kIgnoredRelease = true;
  // Still cancelled: a write left pending would outlive the send.
  template <typename Next>
  static BOOL Fail(Next original, HANDLE file, LPOVERLAPPED overlapped) {
    (void)original(file, overlapped);
    return WithError<BOOL>(ERROR_NOT_FOUND, FALSE);
  }
};
struct GetOverlappedResult : Entry<decltype(&::GetOverlappedResult)> {
  QM_IMPORT(GetOverlappedResult, kKernel32, kFails, "FALSE, ERROR_OPERATION_ABORTED once the write has ended");
  static constexpr bool kIgnoredRelease = true;
  template <typename Next>
  static BOOL Fail(Next original, HANDLE file, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait) {
    (void)original(file, overlapped, count, wait);
    return WithError<BOOL>(ERROR_OPERATION_ABORTED, FALSE);
  }
};

// ---- Waits and time.
struct WaitForSingleObject : Entry<decltype(&::WaitForSingleObject)> {
  QM_IMPORT(WaitForSingleObject, kKernel32, kFails, "WAIT_FAILED, ERROR_INVALID_HANDLE");
  template <typename Next>
  static DWORD Fail(Next, HANDLE, DWORD) {
    return WithError<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  }
};
struct Sleep : Entry<decltype(&::Sleep)> {
  QM_IMPORT(Sleep, kKernel32, kCannotFail, "no result");
};
struct WaitForInputIdle : Entry<decltype(&::WaitForInputIdle)> {
  QM_IMPORT(WaitForInputIdle, kUser32, kFails, "WAIT_FAILED, ERROR_INVALID_HANDLE");
  template <typename Next>
  static DWORD Fail(Next, HANDLE, DWORD) {
    return WithError<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  }
};

// ---- Sessions, processes and Tool Help.
struct ProcessIdToSessionId : Entry<decltype(&::ProcessIdToSessionId)> {
  QM_IMPORT(ProcessIdToSessionId, kKernel32, kFails, "FALSE, ERROR_INVALID_PARAMETER, session untouched");
  template <typename Next>
  static BOOL Fail(Next, DWORD, DWORD*) {
    return WithError<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  }
};
struct GetProcessId : Entry<decltype(&::GetProcessId)> {
  QM_IMPORT(GetProcessId, kKernel32, kFails, "0, ERROR_INVALID_HANDLE");
  template <typename Next>
  static DWORD Fail(Next, HANDLE) {
    return WithError<DWORD>(ERROR_INVALID_HANDLE, 0);
  }
};
struct GetCurrentProcessId : Entry<decltype(&::GetCurrentProcessId)> {
  QM_IMPORT(GetCurrentProcessId, kKernel32, kCannotFail, "no failure");
};
struct GetCurrentProcess : Entry<decltype(&::GetCurrentProcess)> {
  QM_IMPORT(GetCurrentProcess, kKernel32, kCannotFail, "a constant pseudo handle");
};
struct GetExitCodeProcess : Entry<decltype(&::GetExitCodeProcess)> {
  QM_IMPORT(GetExitCodeProcess, kKernel32, kFails, "FALSE, ERROR_ACCESS_DENIED, code untouched");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPDWORD) {
    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  }
};
struct TerminateProcess : Entry<decltype(&::TerminateProcess)> {
  QM_IMPORT(TerminateProcess, kKernel32, kFails, "FALSE, ERROR_ACCESS_DENIED");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, UINT) {
    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  }
};
struct Process32FirstW : Entry<decltype(&::Process32FirstW)> {
  QM_IMPORT(Process32FirstW, kKernel32, kFails, "FALSE, ERROR_NO_MORE_FILES");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPPROCESSENTRY32W) {
    return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
  }
};
struct Process32NextW : Entry<decltype(&::Process32NextW)> {
  QM_IMPORT(Process32NextW, kKernel32, kFails, "FALSE, ERROR_NO_MORE_FILES");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPPROCESSENTRY32W) {
    return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
  }
};
struct Module32FirstW : Entry<decltype(&::Module32FirstW)> {
  QM_IMPORT(Module32FirstW, kKernel32, kFails, "FALSE, ERROR_NO_MORE_FILES");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPMODULEENTRY32W) {
    return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
  }
};
struct Thread32First : Entry<decltype(&::Thread32First)> {
  QM_IMPORT(Thread32First, kKernel32, kFails, "FALSE, ERROR_NO_MORE_FILES");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPTHREADENTRY32) {
    return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
  }
};
struct Thread32Next : Entry<decltype(&::Thread32Next)> {
  QM_IMPORT(Thread32Next, kKernel32, kFails, "FALSE, ERROR_NO_MORE_FILES");
  template <typename Next>
  static BOOL Fail(Next, HANDLE, LPTHREADENTRY32) {
    return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
  }
};
struct GetWindowsDirectoryW : Entry<decltype(&::GetWindowsDirectoryW)> {
  QM_IMPORT(GetWindowsDirectoryW, kKernel32, kFails, "0, ERROR_ACCESS_DENIED, buffer untouched");
  template <typename Next>
  static UINT Fail(Next, LPWSTR, UINT) {
    return WithError<UINT>(ERROR_ACCESS_DENIED, 0);
  }
};
struct GetVersionExW : Entry<decltype(&::GetVersionExW)> {
  QM_IMPORT(GetVersionExW, kKernel32, kFails, "FALSE, ERROR_INVALID_PARAMETER, record untouched");
  template <typename Next>
  static BOOL Fail(Next, LPOSVERSIONINFOW) {
    return WithError<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  }
};
struct GetLastError : Entry<decltype(&::GetLastError)> {
  QM_IMPORT(GetLastError, kKernel32, kFails, "ERROR_ACCESS_DENIED in place of the real code");
  template <typename Next>
  static DWORD Fail(Next) {
    return ERROR_ACCESS_DENIED;
  }
};
struct OutputDebugStringW : Entry<decltype(&::OutputDebugStringW)> {
  QM_IMPORT(OutputDebugStringW, kKernel32, kCannotFail, "no result");
};
struct OutputDebugStringA : Entry<decltype(&::OutputDebugStringA)> {
  QM_IMPORT(OutputDebugStringA, kKernel32, kCannotFail, "no result");
};

// ---- Libraries.
struct LoadLibraryExW : Entry<decltype(&::LoadLibraryExW)> {
  QM_IMPORT(LoadLibraryExW, kKernel32, kFails, "NULL, ERROR_NOT_ENOUGH_MEMORY");
  template <typename Next>
  static HMODULE Fail(Next, LPCWSTR, HANDLE, DWORD) {
    return WithError<HMODULE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  static void Track(Tally& t, HMODULE result, LPCWSTR, HANDLE, DWORD) {
    if (result != nullptr) t.Acquire(Resource::kModule, result);
  }
};
struct FreeLibrary : Entry<decltype(&::FreeLibrary)> {
  QM_IMPORT(FreeLibrary, kKernel32, kFails,
            "FALSE, ERROR_INVALID_HANDLE after freeing (a free result is only ever ignored)");
  static constexpr bool kIgnoredRelease = true;
  template <typename Next>
  static BOOL Fail(Next original, HMODULE module) {
    (void)original(module);
    return WithError<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  }
  static void Track(Tally& t, BOOL, HMODULE module) { t.Release(Resource::kModule, module, "FreeLibrary"); }
};
struct GetProcAddress : Entry<decltype(&::GetProcAddress)> {
  QM_IMPORT(GetProcAddress, kKernel32, kFails, "NULL, ERROR_PROC_NOT_FOUND");
  template <typename Next>
  static FARPROC Fail(Next, HMODULE, LPCSTR) {
    return WithError<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
  }
};

// ---- Heap.
struct GetProcessHeap : Entry<decltype(&::GetProcessHeap)> {
  QM_IMPORT(GetProcessHeap, kKernel32, kCannotFail, "the process heap always exists");
};
struct HeapAlloc : Entry<decltype(&::HeapAlloc)> {
  QM_IMPORT(HeapAlloc, kKernel32, kFails, "NULL (ERROR_NOT_ENOUGH_MEMORY)");
  template <typename Next>
  static LPVOID Fail(Next, HANDLE, DWORD, SIZE_T) {
    return WithError<LPVOID>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  static void Track(Tally& t, LPVOID result, HANDLE, DWORD, SIZE_T) {
    if (result != nullptr) t.Acquire(Resource::kHeapBlock, result);
  }
};
struct HeapFree : Entry<decltype(&::HeapFree)> {
  QM_IMPORT(HeapFree, kKernel32, kFails, "FALSE after freeing (a free result is only ever ignored)");
  static constexpr bool kIgnoredRelease = true;
  template <typename Next>
  static BOOL Fail(Next original, HANDLE heap, DWORD flags, LPVOID block) {
    (void)original(heap, flags, block);
    return WithError<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  }
  static void Track(Tally& t, BOOL, HANDLE, DWORD, LPVOID block) { t.Release(Resource::kHeapBlock, block, "HeapFree"); }
};

// ---- Shell and path services.
struct PathCombineW : Entry<decltype(&::PathCombineW)> {
  QM_IMPORT(PathCombineW, kShlwapi, kFails, "NULL");
  template <typename Next>
  static LPWSTR Fail(Next, LPWSTR, LPCWSTR, LPCWSTR) {
    return nullptr;
  }
};
struct ShellExecuteW : Entry<decltype(&::ShellExecuteW)> {
  QM_IMPORT(ShellExecuteW, kShell32, kFails, "SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED");
  template <typename Next>
  static HINSTANCE Fail(Next, HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT) {
    return WithError<HINSTANCE>(ERROR_ACCESS_DENIED, reinterpret_cast<HINSTANCE>(SE_ERR_ACCESSDENIED));
  }
};

// ---- Windows and messages.
struct EnumWindows : Entry<decltype(&::EnumWindows)> {
  QM_IMPORT(EnumWindows, kUser32, kFails, "FALSE, ERROR_ACCESS_DENIED, no callback");
  template <typename Next>
  static BOOL Fail(Next, WNDENUMPROC, LPARAM) {
    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  }
};
struct FindWindowW : Entry<decltype(&::FindWindowW)> {
  QM_IMPORT(FindWindowW, kUser32, kFails, "NULL, ERROR_ACCESS_DENIED");
  template <typename Next>
  static HWND Fail(Next, LPCWSTR, LPCWSTR) {
    return WithError<HWND>(ERROR_ACCESS_DENIED, nullptr);
  }
};
struct GetWindowThreadProcessId : Entry<decltype(&::GetWindowThreadProcessId)> {
  QM_IMPORT(GetWindowThreadProcessId, kUser32, kFails, "0, ERROR_INVALID_WINDOW_HANDLE, id untouched");
  template <typename Next>
  static DWORD Fail(Next, HWND, LPDWORD) {
    return WithError<DWORD>(ERROR_INVALID_WINDOW_HANDLE, 0);
  }
};
struct PostMessageW : Entry<decltype(&::PostMessageW)> {
  QM_IMPORT(PostMessageW, kUser32, kFails, "FALSE, ERROR_ACCESS_DENIED");
  template <typename Next>
  static BOOL Fail(Next, HWND, UINT, WPARAM, LPARAM) {
    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
  }
};
struct PostThreadMessageW : Entry<decltype(&::PostThreadMessageW)> {
  QM_IMPORT(PostThreadMessageW, kUser32, kFails, "FALSE, ERROR_INVALID_THREAD_ID");
  template <typename Next>
  static BOOL Fail(Next, DWORD, UINT, WPARAM, LPARAM) {
    return WithError<BOOL>(ERROR_INVALID_THREAD_ID, FALSE);
  }
};

// ---- VSS: the requester by its decorated name; ordinal 6 frees what VSS allocated.
struct CreateVssBackupComponents : Entry<decltype(&::CreateVssBackupComponentsInternal)> {
  static constexpr const char* kDll = kVssapi;
  static constexpr const char* kName = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";
  static constexpr ImportKind kKind = ImportKind::kFails;
  static constexpr const char* kFailure = "E_ACCESSDENIED, no object";
  template <typename Next>
  static HRESULT Fail(Next, IVssBackupComponents**) {
    return E_ACCESSDENIED;
  }
};
struct VssFreeSnapshotProperties : Entry<decltype(&::VssFreeSnapshotPropertiesInternal)> {
  static constexpr const char* kDll = kVssapi;
  static constexpr const char* kName = nullptr;
  static constexpr WORD kOrdinal = 6;
  static constexpr ImportKind kKind = ImportKind::kCannotFail;
  static constexpr const char* kFailure = "no result";
};

// ---- The C runtime: what the actions call of it.
// va_list carries an ABI attribute that a template argument drops; the type is the same.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
struct _vsnwprintf : Entry<decltype(&::_vsnwprintf)> {
  QM_IMPORT(_vsnwprintf, kCrt, kFails, "-1 (output does not fit), nothing written");
  template <typename Next>
  static int Fail(Next, wchar_t*, size_t, const wchar_t*, va_list) {
    return -1;
  }
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
struct wcslen : Entry<size_t (*)(const wchar_t*)> {
  QM_IMPORT(wcslen, kCrt, kCannotFail, "pure string routine");
};
struct wcschr : Entry<const wchar_t* (*)(const wchar_t*, wchar_t)> {
  QM_IMPORT(wcschr, kCrt, kCannotFail, "pure string routine");
};
struct wcspbrk : Entry<const wchar_t* (*)(const wchar_t*, const wchar_t*)> {
  QM_IMPORT(wcspbrk, kCrt, kCannotFail, "pure string routine");
};

#undef QM_IMPORT

template <typename... I>
struct List {};

using All =
    List<MsiGetPropertyW, MsiSetPropertyW, RegOpenKeyExW, RegCreateKeyExW, RegQueryValueExW, RegSetValueExW,
         RegCloseKey, OpenProcessToken, GetTokenInformation, CloseHandle, CreateFileW, CreateEventW, CreateProcessW,
         CreateToolhelp32Snapshot, OpenMutexW, ReleaseMutex, OpenProcess, SetNamedPipeHandleState, WriteFile,
         WaitNamedPipeW, CancelIoEx, GetOverlappedResult, WaitForSingleObject, Sleep, WaitForInputIdle,
         ProcessIdToSessionId, GetCurrentProcessId, GetCurrentProcess, GetExitCodeProcess, TerminateProcess,
         Process32FirstW, Process32NextW, Module32FirstW, Thread32First, Thread32Next, GetWindowsDirectoryW,
         GetVersionExW, GetLastError, OutputDebugStringW, OutputDebugStringA, LoadLibraryExW, FreeLibrary,
         GetProcAddress, GetProcessHeap, HeapAlloc, HeapFree, PathCombineW, ShellExecuteW, EnumWindows, FindWindowW,
         GetWindowThreadProcessId, PostMessageW, PostThreadMessageW, CreateVssBackupComponents,
         VssFreeSnapshotProperties, _vsnwprintf, wcslen, wcschr, wcspbrk, MsiSetMode, GetProcessId>;

}  // namespace imp

// "KERNEL32.DLL!Sleep", "MSI.DLL!#74": the DLL name upper-cased, as import keys are compared.
std::string ImportKey(const std::string& dll, const std::string& name, WORD ordinal);

template <typename I>
std::string KeyOf() {
  return ImportKey(I::kDll, I::kName != nullptr ? I::kName : "", I::kOrdinal);
}
template <typename... I>
std::vector<std::string> KeysOf() {
  return {KeyOf<I>()...};
}

// An import named with the reason it is there.
struct NamedImport {
  const char* dll;   // as the import table writes it
  const char* name;  // null for an import by ordinal
  WORD ordinal;
  const char* why;
};

// The calls that the compiler of the DLLs under test emits by itself (none for the GNU build).
const std::vector<NamedImport>& CompilerCalls();

// What each DLL's own code calls, with the reason.
const std::vector<NamedImport>& SnapkeeperCalls();
const std::vector<NamedImport>& SetupactionsCalls();

// The calls of the DLL with this file name ("snapkeeper.dll"), or none for another.
const std::vector<NamedImport>& ProductCallsOf(const std::string& fileName);

// The keys of `imports`, sorted.
std::vector<std::string> KeysOf(const std::vector<NamedImport>& imports);

// The module's imports, each as its key, sorted.
std::vector<std::string> ImportKeys(HMODULE module);

// The module imports exactly its product calls (and of the compiler's own calls any), and nothing
// of a thread runtime or exception machinery; a failure names what is missing and what is new.
void ExpectImportsExactly(HMODULE module, const std::vector<NamedImport>& productCalls);

}  // namespace qmtest
