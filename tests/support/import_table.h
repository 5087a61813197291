// The one list of every function the two DLLs import. Each entry says, once: the import's name
// (the one spelling that the seam, its records and traces, the fault runner and the tests use),
// its SDK signature, how the import table names it (DLL, and by name, by ordinal or by a
// decorated name), which DLL's code calls it and why, and the failure a call gives when a test
// makes it fail. The policies that several imports share (calls still carried out when failed,
// waits that virtual time serves, what a call hands out or takes back) are said once each,
// below the list. The import-table tests compare each DLL's table with this same list; no test
// declares an import again.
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
#include <cstddef>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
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

namespace imp {

inline constexpr char kKernel32[] = "KERNEL32.dll";
inline constexpr char kAdvapi32[] = "ADVAPI32.dll";
inline constexpr char kUser32[] = "USER32.dll";
inline constexpr char kShell32[] = "SHELL32.dll";
inline constexpr char kShlwapi[] = "SHLWAPI.dll";
inline constexpr char kMsi[] = "msi.dll";
inline constexpr char kVssapi[] = "VSSAPI.DLL";

// Whose code calls an import: each DLL's table must hold exactly its own code's calls, in both
// builds. Nothing comes from a C runtime: the text routines are our own (common/text.h), and the
// memcpy and memset that clang-cl calls for large records are the DLL's own.
enum Callers : unsigned {
  kSnapkeeper = 1,
  kSetupactions = 2,
  kBothDlls = kSnapkeeper | kSetupactions,
};

// How the import table names the import: by its own name, by ordinal, or by another name.
struct ImportedAs {
  const char* name;  // null: the entry's own name (or none, by ordinal)
  WORD ordinal;      // 0: by name
};
inline constexpr ImportedAs kByName{nullptr, 0};
constexpr ImportedAs ByOrdinal(WORD ordinal) { return {nullptr, ordinal}; }
constexpr ImportedAs ByDecoratedName(const char* name) { return {name, 0}; }

// The failure column of an import that the platform gives no failure the DLL could see.
struct CannotFail {};
inline constexpr CannotFail kCannotFail{};
// The last-error column of a failure that reports itself in its result and leaves the last error
// as it was (the registry, the installer, the path and text routines).
inline constexpr DWORD kLastErrorUntouched = 0xFFFFFFFF;

// X(name, signature, dll, imported as, callers, failure result, failure last error, why)
// clang-format off
#define QM_IMPORTS(X)                                                                                                   \
  /* Windows Installer: the property calls by ordinal, as Windows exports them. */                                     \
  X(MsiGetPropertyW, decltype(&::MsiGetPropertyW), kMsi, ByOrdinal(74), kSetupactions,                                  \
    ERROR_FUNCTION_FAILED, kLastErrorUntouched, "installer property read")                                              \
  X(MsiSetPropertyW, decltype(&::MsiSetPropertyW), kMsi, ByOrdinal(145), kSetupactions,                                 \
    ERROR_FUNCTION_FAILED, kLastErrorUntouched, "installer property write")                                             \
  X(MsiSetMode, decltype(&::MsiSetMode), kMsi, kByName, kSetupactions,                                                  \
    ERROR_FUNCTION_FAILED, kLastErrorUntouched, "a restart asked for at the end of the installation")                  \
  /* Registry. */                                                                                                       \
  X(RegOpenKeyExW, decltype(&::RegOpenKeyExW), kAdvapi32, kByName, kSetupactions,                                       \
    ERROR_ACCESS_DENIED, kLastErrorUntouched, "product keys, the reboot record")                                        \
  X(RegCreateKeyExW, decltype(&::RegCreateKeyExW), kAdvapi32, kByName, kSetupactions,                                   \
    ERROR_ACCESS_DENIED, kLastErrorUntouched, "the reboot record, the shell's startup marker")                          \
  X(RegQueryValueExW, decltype(&::RegQueryValueExW), kAdvapi32, kByName, kSetupactions,                                 \
    ERROR_ACCESS_DENIED, kLastErrorUntouched, "ExePath, LastUsedUserName, CacheName, Reboot")                           \
  X(RegSetValueExW, decltype(&::RegSetValueExW), kAdvapi32, kByName, kSetupactions,                                     \
    ERROR_ACCESS_DENIED, kLastErrorUntouched, "the reboot record")                                                      \
  X(RegCloseKey, decltype(&::RegCloseKey), kAdvapi32, kByName, kSetupactions,                                           \
    ERROR_INVALID_HANDLE, kLastErrorUntouched, "every key")                                                             \
  /* Tokens. */                                                                                                         \
  X(OpenProcessToken, decltype(&::OpenProcessToken), kAdvapi32, kByName, kSetupactions,                                 \
    FALSE, ERROR_ACCESS_DENIED, "the logon session of the startup marker")                                              \
  X(GetTokenInformation, decltype(&::GetTokenInformation), kAdvapi32, kByName, kSetupactions,                           \
    FALSE, ERROR_ACCESS_DENIED, "the logon session of the startup marker")                                              \
  /* Kernel handles. */                                                                                                 \
  X(CloseHandle, decltype(&::CloseHandle), kKernel32, kByName, kSetupactions,                                           \
    FALSE, ERROR_INVALID_HANDLE, "every kernel handle")                                                                 \
  X(CreateFileW, decltype(&::CreateFileW), kKernel32, kByName, kSetupactions,                                           \
    INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED, "opening a client pipe")                                                 \
  X(CreateEventW, decltype(&::CreateEventW), kKernel32, kByName, kSetupactions,                                         \
    nullptr, ERROR_NOT_ENOUGH_MEMORY, "the command write's completion")                                                 \
  X(CreateProcessW, decltype(&::CreateProcessW), kKernel32, kByName, kSetupactions,                                     \
    FALSE, ERROR_FILE_NOT_FOUND, "starting the new shell")                                                              \
  X(CreateToolhelp32Snapshot, decltype(&::CreateToolhelp32Snapshot), kKernel32, kByName, kSetupactions,                 \
    INVALID_HANDLE_VALUE, ERROR_NOT_ENOUGH_MEMORY, "processes, a process's modules, threads")                          \
  X(OpenMutexW, decltype(&::OpenMutexW), kKernel32, kByName, kSetupactions,                                             \
    nullptr, ERROR_ACCESS_DENIED, "is the client running")                                                              \
  X(ReleaseMutex, decltype(&::ReleaseMutex), kKernel32, kByName, kSetupactions,                                         \
    FALSE, ERROR_NOT_OWNER, "the client mutex that the stop wait acquired")                                             \
  X(OpenProcess, decltype(&::OpenProcess), kKernel32, kByName, kSetupactions,                                           \
    nullptr, ERROR_ACCESS_DENIED, "holding and polling a shell")                                                        \
  /* Pipes and the overlapped command write. */                                                                         \
  X(SetNamedPipeHandleState, decltype(&::SetNamedPipeHandleState), kKernel32, kByName, kSetupactions,                   \
    FALSE, ERROR_ACCESS_DENIED, "message mode on a client pipe")                                                        \
  X(WriteFile, decltype(&::WriteFile), kKernel32, kByName, kSetupactions,                                               \
    FALSE, ERROR_NO_DATA, "the command message")                                                                        \
  X(WaitNamedPipeW, decltype(&::WaitNamedPipeW), kKernel32, kByName, kSetupactions,                                     \
    FALSE, ERROR_SEM_TIMEOUT, "a busy client pipe")                                                                     \
  X(CancelIoEx, decltype(&::CancelIoEx), kKernel32, kByName, kSetupactions,                                             \
    FALSE, ERROR_NOT_FOUND, "a command write that the server does not take in time")                                    \
  X(GetOverlappedResult, decltype(&::GetOverlappedResult), kKernel32, kByName, kSetupactions,                           \
    FALSE, ERROR_OPERATION_ABORTED, "waiting until the cancelled write has let go of the message")                     \
  /* Waits and time. */                                                                                                 \
  X(WaitForSingleObject, decltype(&::WaitForSingleObject), kKernel32, kByName, kSetupactions,                           \
    WAIT_FAILED, ERROR_INVALID_HANDLE, "waiting for the client to end, for the command write")                         \
  X(Sleep, decltype(&::Sleep), kKernel32, kByName, kSetupactions,                                                       \
    kCannotFail, 0, "the pause after the restore agent, the shell polls")                                               \
  X(WaitForInputIdle, decltype(&::WaitForInputIdle), kUser32, kByName, kSetupactions,                                   \
    WAIT_FAILED, ERROR_INVALID_HANDLE, "waiting for the new shell")                                                     \
  /* Sessions, processes and Tool Help. */                                                                              \
  X(ProcessIdToSessionId, decltype(&::ProcessIdToSessionId), kKernel32, kByName, kSetupactions,                         \
    FALSE, ERROR_INVALID_PARAMETER, "the caller's session and each shell's")                                            \
  X(GetProcessId, decltype(&::GetProcessId), kKernel32, kByName, kSetupactions,                                         \
    0, ERROR_INVALID_HANDLE, "a held shell's id, to read its session again")                                            \
  X(GetCurrentProcessId, decltype(&::GetCurrentProcessId), kKernel32, kByName, kSetupactions,                           \
    kCannotFail, 0, "the caller's session")                                                                             \
  X(GetCurrentProcess, decltype(&::GetCurrentProcess), kKernel32, kByName, kSetupactions,                               \
    kCannotFail, 0, "the caller's token (a constant pseudo handle)")                                                    \
  X(GetExitCodeProcess, decltype(&::GetExitCodeProcess), kKernel32, kByName, kSetupactions,                             \
    FALSE, ERROR_ACCESS_DENIED, "has a shell ended")                                                                    \
  X(TerminateProcess, decltype(&::TerminateProcess), kKernel32, kByName, kSetupactions,                                 \
    FALSE, ERROR_ACCESS_DENIED, "a shell that does not end")                                                            \
  X(Process32FirstW, decltype(&::Process32FirstW), kKernel32, kByName, kSetupactions,                                   \
    FALSE, ERROR_NO_MORE_FILES, "the process walk")                                                                     \
  X(Process32NextW, decltype(&::Process32NextW), kKernel32, kByName, kSetupactions,                                     \
    FALSE, ERROR_NO_MORE_FILES, "the process walk")                                                                     \
  X(Module32FirstW, decltype(&::Module32FirstW), kKernel32, kByName, kSetupactions,                                     \
    FALSE, ERROR_NO_MORE_FILES, "a process's executable")                                                               \
  X(Thread32First, decltype(&::Thread32First), kKernel32, kByName, kSetupactions,                                       \
    FALSE, ERROR_NO_MORE_FILES, "a shell's threads")                                                                    \
  X(Thread32Next, decltype(&::Thread32Next), kKernel32, kByName, kSetupactions,                                         \
    FALSE, ERROR_NO_MORE_FILES, "a shell's threads")                                                                    \
  X(GetWindowsDirectoryW, decltype(&::GetWindowsDirectoryW), kKernel32, kByName, kSetupactions,                         \
    0, ERROR_ACCESS_DENIED, "the shell's path")                                                                         \
  X(GetVersionExW, decltype(&::GetVersionExW), kKernel32, kByName, kSetupactions,                                       \
    FALSE, ERROR_INVALID_PARAMETER, "whether the startup marker is needed")                                             \
  X(GetLastError, decltype(&::GetLastError), kKernel32, kByName, kSetupactions,                                         \
    ERROR_ACCESS_DENIED, kLastErrorUntouched, "why a pipe did not open, why a module snapshot failed")                 \
  X(OutputDebugStringW, decltype(&::OutputDebugStringW), kKernel32, kByName, kBothDlls,                                 \
    kCannotFail, 0, "a failing snapshot step's message, the shell relaunch's messages")                                 \
  /* Libraries. */                                                                                                      \
  X(LoadLibraryExW, decltype(&::LoadLibraryExW), kKernel32, kByName, kSetupactions,                                     \
    nullptr, ERROR_NOT_ENOUGH_MEMORY, "the vendor's installer library, its imports from its folder and System32")      \
  X(FreeLibrary, decltype(&::FreeLibrary), kKernel32, kByName, kSetupactions,                                           \
    FALSE, ERROR_INVALID_HANDLE, "the vendor library's release")                                                        \
  X(GetProcAddress, decltype(&::GetProcAddress), kKernel32, kByName, kSetupactions,                                     \
    nullptr, ERROR_PROC_NOT_FOUND, "the vendor library's two entry points")                                             \
  /* Heap. */                                                                                                           \
  X(GetProcessHeap, decltype(&::GetProcessHeap), kKernel32, kByName, kBothDlls,                                         \
    kCannotFail, 0, "the heap of every owner of storage")                                                               \
  X(HeapAlloc, decltype(&::HeapAlloc), kKernel32, kByName, kBothDlls,                                                   \
    nullptr, ERROR_NOT_ENOUGH_MEMORY, "the snapshot handle and its parts, property and registry text, process lists")  \
  X(HeapFree, decltype(&::HeapFree), kKernel32, kByName, kBothDlls,                                                     \
    FALSE, ERROR_INVALID_PARAMETER, "their release")                                                                    \
  /* Shell and path services. */                                                                                        \
  X(PathCombineW, decltype(&::PathCombineW), kShlwapi, kByName, kSetupactions,                                          \
    nullptr, kLastErrorUntouched, "the vendor library's paths")                                                         \
  X(ShellExecuteW, decltype(&::ShellExecuteW), kShell32, kByName, kSetupactions,                                        \
    reinterpret_cast<HINSTANCE>(SE_ERR_ACCESSDENIED), ERROR_ACCESS_DENIED, "launching the client program")             \
  /* Windows and messages. */                                                                                           \
  X(EnumWindows, decltype(&::EnumWindows), kUser32, kByName, kSetupactions,                                             \
    FALSE, ERROR_ACCESS_DENIED, "the shell's top-level windows")                                                        \
  X(FindWindowW, decltype(&::FindWindowW), kUser32, kByName, kSetupactions,                                             \
    nullptr, ERROR_ACCESS_DENIED, "is a desktop shown")                                                                 \
  X(GetWindowThreadProcessId, decltype(&::GetWindowThreadProcessId), kUser32, kByName, kSetupactions,                   \
    0, ERROR_INVALID_WINDOW_HANDLE, "a window's process")                                                               \
  X(PostMessageW, decltype(&::PostMessageW), kUser32, kByName, kSetupactions,                                           \
    FALSE, ERROR_ACCESS_DENIED, "the close request")                                                                    \
  X(PostThreadMessageW, decltype(&::PostThreadMessageW), kUser32, kByName, kSetupactions,                               \
    FALSE, ERROR_INVALID_THREAD_ID, "the thread WM_QUIT")                                                               \
  /* VSS: the requester by its C++-decorated x64 name, the properties' release by ordinal 6. */                        \
  X(CreateVssBackupComponents, decltype(&::CreateVssBackupComponentsInternal), kVssapi,                                 \
    ByDecoratedName("?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z"), kSnapkeeper,                     \
    E_ACCESSDENIED, kLastErrorUntouched, "creates the requester")                                                       \
  X(VssFreeSnapshotProperties, decltype(&::VssFreeSnapshotPropertiesInternal), kVssapi, ByOrdinal(6), kSnapkeeper,      \
    kCannotFail, 0, "frees the strings of the snapshot properties")
// clang-format on

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

// What every entry has: Fn, Result, kName, kDll, kImportedAs, kCallers, kCanFail, FailResult(),
// kFailError, kFailure (the failure as the list writes it) and kWhy.
#define QM_DECLARE_IMPORT(name_, signature, dll, importedAs, callers, failResult, failError, why)         \
  struct name_ {                                                                                          \
    using Fn = signature;                                                                                 \
    using Result = typename Signature<Fn>::Result;                                                        \
    static constexpr const char* kName = #name_;                                                          \
    static constexpr const char* kDll = dll;                                                              \
    static constexpr ImportedAs kImportedAs = importedAs;                                                 \
    static constexpr unsigned kCallers = callers;                                                         \
    static constexpr bool kCanFail = !std::is_same_v<std::remove_cv_t<decltype(failResult)>, CannotFail>; \
    static auto FailResult() { return failResult; }                                                       \
    static constexpr DWORD kFailError = failError;                                                        \
    static constexpr const char* kFailure = #failResult ", " #failError;                                  \
    static constexpr const char* kWhy = why;                                                              \
  };
QM_IMPORTS(QM_DECLARE_IMPORT)
#undef QM_DECLARE_IMPORT

template <typename... I>
struct List {};

#define QM_LIST_IMPORT(name_, ...) , name_
template <typename... I>
struct DropFirst;
template <typename First, typename... I>
struct DropFirst<First, I...> {
  using Type = List<I...>;
};
// Every import of the list, in its order.
using All = DropFirst<void QM_IMPORTS(QM_LIST_IMPORT)>::Type;
#undef QM_LIST_IMPORT

template <typename I, typename L>
struct InList;
template <typename I, typename... E>
struct InList<I, List<E...>> : std::bool_constant<(std::is_same_v<I, E> || ...)> {};

// ---- Policies that groups of imports share.

// Calls whose result the DLL only ever ignores. A failed one has still been carried out (the
// handle closed, the block freed, the write cancelled), so failing it changes no outcome.
using CarriedOutWhenFailed =
    List<CloseHandle, RegCloseKey, FreeLibrary, HeapFree, ReleaseMutex, CancelIoEx, GetOverlappedResult>;
template <typename I>
inline constexpr bool kCarriedOutWhenFailed = InList<I, CarriedOutWhenFailed>::value;

// Opens that null their out-parameter (the argument at this index) when they fail, as the
// platform does.
template <typename I>
inline constexpr int kNulledOnFailure = -1;
template <>
inline constexpr int kNulledOnFailure<RegOpenKeyExW> = 4;
template <>
inline constexpr int kNulledOnFailure<RegCreateKeyExW> = 7;

// Waits that virtual time serves: the timeout argument (at this index) becomes the shortest wait
// on the test's thread, so a 60-second wait costs nothing there.
template <typename I>
inline constexpr int kTimeoutArgument = -1;
template <>
inline constexpr int kTimeoutArgument<Sleep> = 0;
template <>
inline constexpr int kTimeoutArgument<WaitForSingleObject> = 1;
template <>
inline constexpr int kTimeoutArgument<WaitNamedPipeW> = 1;
template <>
inline constexpr int kTimeoutArgument<WaitForInputIdle> = 1;
template <typename I>
inline constexpr DWORD kShortestWait = 0;
template <>
inline constexpr DWORD kShortestWait<WaitNamedPipeW> = 1;  // 0 would mean the pipe's default timeout

// What a successful call hands out: by its result, which is failed by null or by
// INVALID_HANDLE_VALUE; or through an out-parameter (the argument at that index).
using HandsOutHandleOrNull = List<CreateEventW, OpenMutexW, OpenProcess>;
using HandsOutHandleOrInvalid = List<CreateFileW, CreateToolhelp32Snapshot>;
template <typename I>
inline constexpr Resource kHandsOutByResult = Resource::kHandle;
template <>
inline constexpr Resource kHandsOutByResult<LoadLibraryExW> = Resource::kModule;
template <>
inline constexpr Resource kHandsOutByResult<HeapAlloc> = Resource::kHeapBlock;
using HandsOutByResult = List<CreateEventW, OpenMutexW, OpenProcess, LoadLibraryExW, HeapAlloc>;
struct OutParameter {
  int index;
  Resource kind;
};
template <typename I>
inline constexpr OutParameter kHandsOutThrough{-1, Resource::kHandle};
template <>
inline constexpr OutParameter kHandsOutThrough<RegOpenKeyExW>{4, Resource::kKey};
template <>
inline constexpr OutParameter kHandsOutThrough<RegCreateKeyExW>{7, Resource::kKey};
template <>
inline constexpr OutParameter kHandsOutThrough<OpenProcessToken>{2, Resource::kHandle};
// CreateProcessW hands out the two handles of its PROCESS_INFORMATION (argument 9).

// What a release takes back, failed or not: the argument at this index.
template <typename I>
inline constexpr OutParameter kTakesBack{-1, Resource::kHandle};
template <>
inline constexpr OutParameter kTakesBack<CloseHandle>{0, Resource::kHandle};
template <>
inline constexpr OutParameter kTakesBack<RegCloseKey>{0, Resource::kKey};
template <>
inline constexpr OutParameter kTakesBack<FreeLibrary>{0, Resource::kModule};
template <>
inline constexpr OutParameter kTakesBack<HeapFree>{2, Resource::kHeapBlock};

// Notes in the tally what one call handed out or took back.
template <typename I, typename... A>
void Track(Tally& tally, const typename I::Result& result, bool failed, A... args) {
  const auto arg = [&](auto index) { return std::get<decltype(index)::value>(std::make_tuple(args...)); };
  if constexpr (kTakesBack<I>.index >= 0) {
    tally.Release(kTakesBack<I>.kind, arg(std::integral_constant<int, kTakesBack<I>.index>{}), I::kName);
  }
  if (failed) return;
  if constexpr (InList<I, HandsOutByResult>::value) {
    if (result != nullptr) tally.Acquire(kHandsOutByResult<I>, result);
  } else if constexpr (InList<I, HandsOutHandleOrInvalid>::value) {
    if (result != INVALID_HANDLE_VALUE) tally.Acquire(Resource::kHandle, result);
  } else if constexpr (kHandsOutThrough<I>.index >= 0) {
    constexpr OutParameter out = kHandsOutThrough<I>;
    // The registry reports success as ERROR_SUCCESS, the token call as a nonzero BOOL.
    const bool succeeded = std::is_same_v<typename I::Result, LSTATUS> ? result == ERROR_SUCCESS : result != FALSE;
    if (succeeded) tally.Acquire(out.kind, *arg(std::integral_constant<int, out.index>{}));
  } else if constexpr (std::is_same_v<I, CreateProcessW>) {
    if (result != FALSE) {
      const LPPROCESS_INFORMATION created = arg(std::integral_constant<int, 9>{});
      tally.Acquire(Resource::kHandle, created->hProcess);
      tally.Acquire(Resource::kHandle, created->hThread);
    }
  }
}

}  // namespace imp

// The list's imports that the DLL with this file name ("snapkeeper.dll") calls itself.
struct ListedImport {
  std::string name;  // the list's name
  std::string key;   // "KERNEL32.DLL!CreateFileW", "MSI.DLL!#74": as the import table names it
  unsigned callers;
  const char* why;
};
const std::vector<ListedImport>& ListedImports();

// The list's names of these imports.
template <typename... I>
std::vector<std::string> NamesOf() {
  return {I::kName...};
}

// "KERNEL32.DLL!Sleep", "MSI.DLL!#74": the DLL name upper-cased, as import keys are compared.
std::string ImportKey(const std::string& dll, const std::string& name, WORD ordinal);
// The list entry that the import table names with this key, or null.
const ListedImport* FindListed(const std::string& key);
// The keys of what the code of the DLL with this file name calls (none for another), sorted.
std::vector<std::string> CallsOf(const std::string& fileName);

// The module's imports, each as its key, sorted.
std::vector<std::string> ImportKeys(HMODULE module);

// The module imports exactly what the list says its code calls, and nothing of a thread runtime
// or exception machinery; a failure names what is missing and what is new.
void ExpectImportsExactly(HMODULE module);

}  // namespace qmtest
