#include "fault_injection.h"

#include "import_table.h"

#include <windows.h>
#include <msi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace robust {
namespace {

// ---- Trampolines: a few per signature, so that imports of the same type can be live together.

template <typename Fn>
struct Pool;

template <typename R, typename... A>
struct Pool<R(WINAPI*)(A...)> {
  using Handler = std::function<R(A...)>;
  static constexpr std::size_t kSlots = 6;

  static Handler& At(std::size_t i) {
    static Handler handlers[kSlots];
    return handlers[i];
  }
  template <std::size_t I>
  static R WINAPI Entry(A... args) {
    return At(I)(args...);
  }
  template <std::size_t... I>
  static void* EntryAt(std::size_t i, std::index_sequence<I...>) {
    static void* const entries[] = {reinterpret_cast<void*>(&Entry<I>)...};
    return entries[i];
  }
  static std::size_t Take() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!At(i)) return i;
    }
    throw std::runtime_error("no free trampoline for this signature");
  }
};

template <typename Fn>
class PooledHook;

template <typename R, typename... A>
class PooledHook<R(WINAPI*)(A...)> : public ActiveHook {
 public:
  using Fn = R(WINAPI*)(A...);
  using P = Pool<Fn>;

  PooledHook(HMODULE module, const char* dll, const qmtest::ImportRef& ref)
      : slot_(P::Take()), patch_(module, dll, ref, P::EntryAt(slot_, std::make_index_sequence<P::kSlots>{})) {
    P::At(slot_) = [](A...) -> R { throw std::logic_error("hook used before it was set"); };
  }
  ~PooledHook() override { P::At(slot_) = nullptr; }
  void Set(typename P::Handler handler) { P::At(slot_) = std::move(handler); }
  Fn original() const { return reinterpret_cast<Fn>(patch_.original()); }

 private:
  std::size_t slot_;
  qmtest::IatPatch patch_;
};

// ---- What a hooked call does: pass through (maybe tracking), or fail.

template <typename Fn>
struct Behaviour;

template <typename R, typename... A>
struct Behaviour<R(WINAPI*)(A...)> {
  using Fn = R(WINAPI*)(A...);
  // A failing call; empty for imports that cannot fail.
  std::function<R(Injector&, Fn, A...)> fail;
  // A passed call; empty means the original, untouched.
  std::function<R(Injector&, Fn, A...)> pass;
};

template <typename Fn>
Rule MakeRule(const char* dll, const char* name, WORD ordinal, RuleKind kind, std::string why, Behaviour<Fn> b) {
  Rule rule;
  rule.dll = dll;
  rule.name = name != nullptr ? name : "";
  rule.ordinal = ordinal;
  rule.kind = kind;
  rule.why = std::move(why);
  rule.install = [dll, name, ordinal, b](HMODULE module, Injector& injector, const std::string& key) {
    qmtest::ImportRef ref = name != nullptr ? qmtest::ImportRef(name) : qmtest::ImportRef(ordinal);
    auto hook = std::make_unique<PooledHook<Fn>>(module, dll, ref);
    auto* raw = hook.get();
    hook->Set([raw, &injector, key, b](auto... args) {
      const bool fail = injector.Enter(key);
      if (fail && b.fail) return b.fail(injector, raw->original(), args...);
      if (b.pass) return b.pass(injector, raw->original(), args...);
      return raw->original()(args...);
    });
    return std::unique_ptr<ActiveHook>(std::move(hook));
  };
  return rule;
}

template <typename Fn>
Rule Fails(const char* dll, const char* name, std::string why, Behaviour<Fn> b) {
  return MakeRule<Fn>(dll, name, 0, RuleKind::kFails, std::move(why), std::move(b));
}
template <typename Fn>
Rule FailsByOrdinal(const char* dll, WORD ordinal, std::string why, Behaviour<Fn> b) {
  return MakeRule<Fn>(dll, nullptr, ordinal, RuleKind::kFails, std::move(why), std::move(b));
}
template <typename Fn>
Rule CannotFail(const char* dll, const char* name, std::string why, Behaviour<Fn> b = {}) {
  b.fail = nullptr;
  return MakeRule<Fn>(dll, name, 0, RuleKind::kCannotFail, std::move(why), std::move(b));
}
Rule Exempt(const char* dll, const char* name, std::string why) {
  Rule rule;
  rule.dll = dll;
  rule.name = name;
  rule.kind = RuleKind::kExempt;
  rule.why = std::move(why);
  return rule;
}

template <typename T>
T WithError(DWORD error, T value) {
  SetLastError(error);
  return value;
}

constexpr char kKernel[] = "KERNEL32.dll";
constexpr char kAdvapi[] = "ADVAPI32.dll";
constexpr char kUser[] = "USER32.dll";
constexpr char kShell[] = "SHELL32.dll";
constexpr char kShlwapi[] = "SHLWAPI.dll";
constexpr char kMsi[] = "msi.dll";
constexpr char kCrt[] = "msvcrt.dll";
constexpr char kVss[] = "VSSAPI.DLL";
constexpr char kVssCreate[] = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";
constexpr WORD kMsiGetProperty = 74;
constexpr WORD kMsiSetProperty = 145;
constexpr WORD kVssFreeSnapshotProperties = 6;

// Virtual time: every wait returns at once with what an immediate wait would return, so a
// thousand runs through a 60-second wait take no time.
constexpr DWORD kNoWait = 0;
constexpr DWORD kShortestPipeWait = 1;  // 0 would mean the pipe's default timeout

std::vector<Rule> BuildRules() {
  std::vector<Rule> r;

  // ---- Windows Installer, by ordinal.
  r.push_back(FailsByOrdinal<UINT(WINAPI*)(MSIHANDLE, LPCWSTR, LPWSTR, LPDWORD)>(
      kMsi, kMsiGetProperty, "ERROR_FUNCTION_FAILED",
      {[](Injector&, auto, MSIHANDLE, LPCWSTR, LPWSTR, LPDWORD) -> UINT { return ERROR_FUNCTION_FAILED; }, {}}));
  r.push_back(FailsByOrdinal<UINT(WINAPI*)(MSIHANDLE, LPCWSTR, LPCWSTR)>(
      kMsi, kMsiSetProperty, "ERROR_FUNCTION_FAILED",
      {[](Injector&, auto, MSIHANDLE, LPCWSTR, LPCWSTR) -> UINT { return ERROR_FUNCTION_FAILED; }, {}}));

  // ---- Registry. Opens and creates null the key on failure, as the platform does.
  using RegOpenFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
  r.push_back(Fails<RegOpenFn>(
      kAdvapi, "RegOpenKeyExW", "ERROR_ACCESS_DENIED",
      {[](Injector&, RegOpenFn, HKEY, LPCWSTR, DWORD, REGSAM, PHKEY out) -> LSTATUS {
         if (out != nullptr) *out = nullptr;
         return ERROR_ACCESS_DENIED;
       },
       [](Injector& in, RegOpenFn original, HKEY root, LPCWSTR path, DWORD options, REGSAM sam, PHKEY out) {
         const LSTATUS result = original(root, path, options, sam, out);
         if (result == ERROR_SUCCESS && in.OnTestThread()) in.tally().Add(in.tally().keys, *out);
         return result;
       }}));
  using RegCreateFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*,
                                       PHKEY, LPDWORD);
  r.push_back(Fails<RegCreateFn>(
      kAdvapi, "RegCreateKeyExW", "ERROR_ACCESS_DENIED",
      {[](Injector&, RegCreateFn, HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, PHKEY out,
          LPDWORD) -> LSTATUS {
         if (out != nullptr) *out = nullptr;
         return ERROR_ACCESS_DENIED;
       },
       [](Injector& in, RegCreateFn original, HKEY root, LPCWSTR path, DWORD reserved, LPWSTR cls, DWORD options,
          REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY out, LPDWORD disposition) {
         const LSTATUS result = original(root, path, reserved, cls, options, sam, security, out, disposition);
         if (result == ERROR_SUCCESS && in.OnTestThread()) in.tally().Add(in.tally().keys, *out);
         return result;
       }}));
  using RegQueryFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
  r.push_back(Fails<RegQueryFn>(
      kAdvapi, "RegQueryValueExW", "ERROR_ACCESS_DENIED, data untouched",
      {[](Injector&, RegQueryFn, HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) -> LSTATUS {
         return ERROR_ACCESS_DENIED;
       },
       {}}));
  using RegSetFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
  r.push_back(Fails<RegSetFn>(
      kAdvapi, "RegSetValueExW", "ERROR_ACCESS_DENIED",
      {[](Injector&, RegSetFn, HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) -> LSTATUS {
         return ERROR_ACCESS_DENIED;
       },
       {}}));
  using RegCloseFn = LSTATUS(WINAPI*)(HKEY);
  r.push_back(Fails<RegCloseFn>(
      kAdvapi, "RegCloseKey", "ERROR_INVALID_HANDLE after closing (a close result is only ever ignored)",
      {[](Injector& in, RegCloseFn original, HKEY key) -> LSTATUS {
         if (original(key) == ERROR_SUCCESS) in.tally().Remove(in.tally().keys, key, "RegCloseKey");
         return ERROR_INVALID_HANDLE;
       },
       [](Injector& in, RegCloseFn original, HKEY key) {
         const LSTATUS result = original(key);
         if (in.OnTestThread()) in.tally().Remove(in.tally().keys, key, "RegCloseKey");
         return result;
       }}));

  // ---- Tokens.
  using OpenTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
  r.push_back(Fails<OpenTokenFn>(
      kAdvapi, "OpenProcessToken", "FALSE, ERROR_ACCESS_DENIED",
      {[](Injector&, OpenTokenFn, HANDLE, DWORD, PHANDLE) { return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE); },
       [](Injector& in, OpenTokenFn original, HANDLE process, DWORD access, PHANDLE token) {
         const BOOL result = original(process, access, token);
         if (result != FALSE && in.OnTestThread()) in.tally().Add(in.tally().handles, *token);
         return result;
       }}));
  using TokenInfoFn = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  r.push_back(Fails<TokenInfoFn>(kAdvapi, "GetTokenInformation", "FALSE, ERROR_ACCESS_DENIED",
                                 {[](Injector&, TokenInfoFn, HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD) {
                                    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
                                  },
                                  {}}));

  // ---- Kernel handles and their release.
  using CloseFn = BOOL(WINAPI*)(HANDLE);
  r.push_back(Fails<CloseFn>(
      kKernel, "CloseHandle", "FALSE, ERROR_INVALID_HANDLE after closing (a close result is only ever ignored)",
      {[](Injector& in, CloseFn original, HANDLE h) {
         if (original(h) != FALSE) in.tally().Remove(in.tally().handles, h, "CloseHandle");
         return WithError<BOOL>(ERROR_INVALID_HANDLE, FALSE);
       },
       [](Injector& in, CloseFn original, HANDLE h) {
         const BOOL result = original(h);
         if (in.OnTestThread()) in.tally().Remove(in.tally().handles, h, "CloseHandle");
         return result;
       }}));
  using CreateFileFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  r.push_back(Fails<CreateFileFn>(
      kKernel, "CreateFileW", "INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED",
      {[](Injector&, CreateFileFn, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
         return WithError<HANDLE>(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
       },
       [](Injector& in, CreateFileFn original, LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
          DWORD disposition, DWORD flags, HANDLE templ) {
         HANDLE h = original(name, access, share, sa, disposition, flags, templ);
         if (h != INVALID_HANDLE_VALUE && in.OnTestThread()) in.tally().Add(in.tally().handles, h);
         return h;
       }}));
  using CreateProcessFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                        LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
  r.push_back(Fails<CreateProcessFn>(
      kKernel, "CreateProcessW", "FALSE, ERROR_FILE_NOT_FOUND",
      {[](Injector&, CreateProcessFn, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
          LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
         return WithError<BOOL>(ERROR_FILE_NOT_FOUND, FALSE);
       },
       [](Injector& in, CreateProcessFn original, LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES pa,
          LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si,
          LPPROCESS_INFORMATION pi) {
         const BOOL result = original(app, cmd, pa, ta, inherit, flags, env, dir, si, pi);
         if (result != FALSE && in.OnTestThread()) {
           in.tally().Add(in.tally().handles, pi->hProcess);
           in.tally().Add(in.tally().handles, pi->hThread);
         }
         return result;
       }}));
  using SnapshotFn = HANDLE(WINAPI*)(DWORD, DWORD);
  r.push_back(Fails<SnapshotFn>(kKernel, "CreateToolhelp32Snapshot", "INVALID_HANDLE_VALUE, ERROR_NOT_ENOUGH_MEMORY",
                                {[](Injector&, SnapshotFn, DWORD, DWORD) {
                                   return WithError<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
                                 },
                                 [](Injector& in, SnapshotFn original, DWORD what, DWORD id) {
                                   HANDLE h = original(what, id);
                                   if (h != INVALID_HANDLE_VALUE && in.OnTestThread()) in.tally().Add(in.tally().handles, h);
                                   return h;
                                 }}));
  using OpenMutexFn = HANDLE(WINAPI*)(DWORD, BOOL, LPCWSTR);
  r.push_back(Fails<OpenMutexFn>(kKernel, "OpenMutexW", "NULL, ERROR_ACCESS_DENIED",
                                 {[](Injector&, OpenMutexFn, DWORD, BOOL, LPCWSTR) {
                                    return WithError<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
                                  },
                                  [](Injector& in, OpenMutexFn original, DWORD access, BOOL inherit, LPCWSTR name) {
                                    HANDLE h = original(access, inherit, name);
                                    if (h != nullptr && in.OnTestThread()) in.tally().Add(in.tally().handles, h);
                                    return h;
                                  }}));
  using OpenProcessFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
  r.push_back(Fails<OpenProcessFn>(kKernel, "OpenProcess", "NULL, ERROR_ACCESS_DENIED",
                                   {[](Injector&, OpenProcessFn, DWORD, BOOL, DWORD) {
                                      return WithError<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
                                    },
                                    [](Injector& in, OpenProcessFn original, DWORD access, BOOL inherit, DWORD id) {
                                      HANDLE h = original(access, inherit, id);
                                      if (h != nullptr && in.OnTestThread()) in.tally().Add(in.tally().handles, h);
                                      return h;
                                    }}));

  // ---- Pipes.
  using SetStateFn = BOOL(WINAPI*)(HANDLE, LPDWORD, LPDWORD, LPDWORD);
  r.push_back(Fails<SetStateFn>(kKernel, "SetNamedPipeHandleState", "FALSE, ERROR_ACCESS_DENIED",
                                {[](Injector&, SetStateFn, HANDLE, LPDWORD, LPDWORD, LPDWORD) {
                                   return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
                                 },
                                 {}}));
  using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  r.push_back(Fails<WriteFileFn>(kKernel, "WriteFile", "FALSE, ERROR_NO_DATA, nothing written",
                                 {[](Injector&, WriteFileFn, HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
                                    return WithError<BOOL>(ERROR_NO_DATA, FALSE);
                                  },
                                  {}}));
  using WaitPipeFn = BOOL(WINAPI*)(LPCWSTR, DWORD);
  r.push_back(Fails<WaitPipeFn>(kKernel, "WaitNamedPipeW", "FALSE, ERROR_SEM_TIMEOUT (virtual time: 1 ms waits)",
                                {[](Injector&, WaitPipeFn, LPCWSTR, DWORD) {
                                   return WithError<BOOL>(ERROR_SEM_TIMEOUT, FALSE);
                                 },
                                 [](Injector&, WaitPipeFn original, LPCWSTR name, DWORD) {
                                   return original(name, kShortestPipeWait);
                                 }}));

  // ---- The overlapped command write: its event, the cancel and the wait for it.
  using CreateEventFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
  r.push_back(Fails<CreateEventFn>(kKernel, "CreateEventW", "NULL, ERROR_NOT_ENOUGH_MEMORY",
                                   {[](Injector&, CreateEventFn, LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
                                      return WithError<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
                                    },
                                    [](Injector& in, CreateEventFn original, LPSECURITY_ATTRIBUTES sa, BOOL manual,
                                       BOOL initial, LPCWSTR name) {
                                      HANDLE h = original(sa, manual, initial, name);
                                      if (h != nullptr && in.OnTestThread()) in.tally().Add(in.tally().handles, h);
                                      return h;
                                    }}));
  using CancelFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
  r.push_back(Fails<CancelFn>(kKernel, "CancelIoEx", "FALSE, ERROR_NOT_FOUND (the write completed meanwhile)",
                              {[](Injector&, CancelFn original, HANDLE file, LPOVERLAPPED ov) {
                                 // Still cancelled: a write left pending would outlive the send.
                                 (void)original(file, ov);
                                 return WithError<BOOL>(ERROR_NOT_FOUND, FALSE);
                               },
                               {}}));
  using OverlappedResultFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
  r.push_back(Fails<OverlappedResultFn>(
      kKernel, "GetOverlappedResult", "FALSE, ERROR_OPERATION_ABORTED once the write has ended",
      {[](Injector&, OverlappedResultFn original, HANDLE file, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
         (void)original(file, ov, count, wait);
         return WithError<BOOL>(ERROR_OPERATION_ABORTED, FALSE);
       },
       {}}));

  // ---- Sessions.
  using SessionFn = BOOL(WINAPI*)(DWORD, DWORD*);
  r.push_back(Fails<SessionFn>(kKernel, "ProcessIdToSessionId", "FALSE, ERROR_INVALID_PARAMETER, session untouched",
                               {[](Injector&, SessionFn, DWORD, DWORD*) {
                                  return WithError<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
                                },
                                {}}));

  // ---- Waits and time.
  using WaitFn = DWORD(WINAPI*)(HANDLE, DWORD);
  r.push_back(Fails<WaitFn>(kKernel, "WaitForSingleObject", "WAIT_FAILED, ERROR_INVALID_HANDLE (virtual time)",
                            {[](Injector&, WaitFn, HANDLE, DWORD) {
                               return WithError<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
                             },
                             [](Injector& in, WaitFn original, HANDLE h, DWORD ms) {
                               return original(h, in.OnTestThread() ? kNoWait : ms);
                             }}));
  using ReleaseMutexFn = BOOL(WINAPI*)(HANDLE);
  r.push_back(Fails<ReleaseMutexFn>(kKernel, "ReleaseMutex",
                                    "FALSE, ERROR_NOT_OWNER after releasing (a release result is only ever ignored)",
                                    {[](Injector&, ReleaseMutexFn original, HANDLE mutex) {
                                       (void)original(mutex);
                                       return WithError<BOOL>(ERROR_NOT_OWNER, FALSE);
                                     },
                                     {}}));
  using SleepFn = void(WINAPI*)(DWORD);
  r.push_back(CannotFail<SleepFn>(kKernel, "Sleep", "no failure; virtual time: returns at once",
                                  {{}, [](Injector& in, SleepFn original, DWORD ms) {
                                     if (!in.OnTestThread()) original(ms);
                                   }}));
  using IdleFn = DWORD(WINAPI*)(HANDLE, DWORD);
  r.push_back(Fails<IdleFn>(kUser, "WaitForInputIdle", "WAIT_FAILED, ERROR_INVALID_HANDLE (virtual time)",
                            {[](Injector&, IdleFn, HANDLE, DWORD) {
                               return WithError<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
                             },
                             [](Injector& in, IdleFn original, HANDLE h, DWORD ms) {
                               return original(h, in.OnTestThread() ? kNoWait : ms);
                             }}));

  // ---- Processes and Tool Help.
  using ExitCodeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
  r.push_back(Fails<ExitCodeFn>(kKernel, "GetExitCodeProcess", "FALSE, ERROR_ACCESS_DENIED, code untouched",
                                {[](Injector&, ExitCodeFn, HANDLE, LPDWORD) {
                                   return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
                                 },
                                 {}}));
  using TerminateFn = BOOL(WINAPI*)(HANDLE, UINT);
  r.push_back(Fails<TerminateFn>(kKernel, "TerminateProcess", "FALSE, ERROR_ACCESS_DENIED",
                                 {[](Injector&, TerminateFn, HANDLE, UINT) {
                                    return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
                                  },
                                  {}}));
  using ProcessWalkFn = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32W);
  for (const char* name : {"Process32FirstW", "Process32NextW"}) {
    r.push_back(Fails<ProcessWalkFn>(kKernel, name, "FALSE, ERROR_NO_MORE_FILES",
                                     {[](Injector&, ProcessWalkFn, HANDLE, LPPROCESSENTRY32W) {
                                        return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
                                      },
                                      {}}));
  }
  using ModuleWalkFn = BOOL(WINAPI*)(HANDLE, LPMODULEENTRY32W);
  r.push_back(Fails<ModuleWalkFn>(kKernel, "Module32FirstW", "FALSE, ERROR_NO_MORE_FILES",
                                  {[](Injector&, ModuleWalkFn, HANDLE, LPMODULEENTRY32W) {
                                     return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
                                   },
                                   {}}));
  using ThreadWalkFn = BOOL(WINAPI*)(HANDLE, LPTHREADENTRY32);
  for (const char* name : {"Thread32First", "Thread32Next"}) {
    r.push_back(Fails<ThreadWalkFn>(kKernel, name, "FALSE, ERROR_NO_MORE_FILES",
                                    {[](Injector&, ThreadWalkFn, HANDLE, LPTHREADENTRY32) {
                                       return WithError<BOOL>(ERROR_NO_MORE_FILES, FALSE);
                                     },
                                     {}}));
  }
  using WindowsDirFn = UINT(WINAPI*)(LPWSTR, UINT);
  r.push_back(Fails<WindowsDirFn>(kKernel, "GetWindowsDirectoryW", "0, ERROR_ACCESS_DENIED, buffer untouched",
                                  {[](Injector&, WindowsDirFn, LPWSTR, UINT) {
                                     return WithError<UINT>(ERROR_ACCESS_DENIED, 0);
                                   },
                                   {}}));
  using VersionFn = BOOL(WINAPI*)(LPOSVERSIONINFOW);
  r.push_back(Fails<VersionFn>(kKernel, "GetVersionExW", "FALSE, ERROR_INVALID_PARAMETER, record untouched",
                               {[](Injector&, VersionFn, LPOSVERSIONINFOW) {
                                  return WithError<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
                                }, {}}));
  using LastErrorFn = DWORD(WINAPI*)();
  r.push_back(Fails<LastErrorFn>(kKernel, "GetLastError", "ERROR_ACCESS_DENIED in place of the real code",
                                 {[](Injector&, LastErrorFn) -> DWORD { return ERROR_ACCESS_DENIED; }, {}}));
  using SetLastErrorFn = void(WINAPI*)(DWORD);
  r.push_back(CannotFail<SetLastErrorFn>(kKernel, "SetLastError", "no result"));
  using PseudoHandleFn = HANDLE(WINAPI*)();
  r.push_back(CannotFail<PseudoHandleFn>(kKernel, "GetCurrentProcess", "a constant pseudo handle"));
  r.push_back(CannotFail<PseudoHandleFn>(kKernel, "GetCurrentThread", "a constant pseudo handle"));
  r.push_back(CannotFail<PseudoHandleFn>(kKernel, "GetProcessHeap", "the process heap always exists"));
  using IdFn = DWORD(WINAPI*)();
  r.push_back(CannotFail<IdFn>(kKernel, "GetCurrentProcessId", "no failure"));
  r.push_back(CannotFail<IdFn>(kKernel, "GetCurrentThreadId", "no failure"));
  using DebugOutFn = void(WINAPI*)(LPCWSTR);
  r.push_back(CannotFail<DebugOutFn>(kKernel, "OutputDebugStringW", "no result"));

  // ---- Libraries.
  using LoadFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
  r.push_back(Fails<LoadFn>(kKernel, "LoadLibraryExW", "NULL, ERROR_NOT_ENOUGH_MEMORY",
                            {[](Injector&, LoadFn, LPCWSTR, HANDLE, DWORD) {
                               return WithError<HMODULE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
                             },
                             [](Injector& in, LoadFn original, LPCWSTR path, HANDLE file, DWORD flags) {
                               HMODULE m = original(path, file, flags);
                               if (m != nullptr && in.OnTestThread()) in.tally().Add(in.tally().modules, m);
                               return m;
                             }}));
  using FreeFn = BOOL(WINAPI*)(HMODULE);
  r.push_back(Fails<FreeFn>(
      kKernel, "FreeLibrary", "FALSE, ERROR_INVALID_HANDLE after freeing (a free result is only ever ignored)",
      {[](Injector& in, FreeFn original, HMODULE m) {
         if (original(m) != FALSE) in.tally().Remove(in.tally().modules, m, "FreeLibrary");
         return WithError<BOOL>(ERROR_INVALID_HANDLE, FALSE);
       },
       [](Injector& in, FreeFn original, HMODULE m) {
         const BOOL result = original(m);
         if (in.OnTestThread()) in.tally().Remove(in.tally().modules, m, "FreeLibrary");
         return result;
       }}));
  using ProcFn = FARPROC(WINAPI*)(HMODULE, LPCSTR);
  r.push_back(Fails<ProcFn>(kKernel, "GetProcAddress", "NULL, ERROR_PROC_NOT_FOUND",
                            {[](Injector&, ProcFn, HMODULE, LPCSTR) { return WithError<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr); },
                             {}}));
  // ---- Heap.
  using HeapAllocFn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
  r.push_back(Fails<HeapAllocFn>(kKernel, "HeapAlloc", "NULL (ERROR_NOT_ENOUGH_MEMORY)",
                                 {[](Injector&, HeapAllocFn, HANDLE, DWORD, SIZE_T) {
                                    return WithError<LPVOID>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
                                  },
                                  [](Injector& in, HeapAllocFn original, HANDLE heap, DWORD flags, SIZE_T size) {
                                    LPVOID block = original(heap, flags, size);
                                    if (block != nullptr && in.OnTestThread()) in.tally().Add(in.tally().heapBlocks, block);
                                    return block;
                                  }}));
  using HeapFreeFn = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
  r.push_back(Fails<HeapFreeFn>(
      kKernel, "HeapFree", "FALSE after freeing (a free result is only ever ignored)",
      {[](Injector& in, HeapFreeFn original, HANDLE heap, DWORD flags, LPVOID block) {
         if (original(heap, flags, block) != FALSE) in.tally().Remove(in.tally().heapBlocks, block, "HeapFree");
         return WithError<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
       },
       [](Injector& in, HeapFreeFn original, HANDLE heap, DWORD flags, LPVOID block) {
         const BOOL result = original(heap, flags, block);
         if (in.OnTestThread()) in.tally().Remove(in.tally().heapBlocks, block, "HeapFree");
         return result;
       }}));

  // ---- Shell and path services.
  using CombineFn = LPWSTR(WINAPI*)(LPWSTR, LPCWSTR, LPCWSTR);
  r.push_back(Fails<CombineFn>(kShlwapi, "PathCombineW", "NULL",
                               {[](Injector&, CombineFn, LPWSTR, LPCWSTR, LPCWSTR) -> LPWSTR { return nullptr; }, {}}));
  using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  r.push_back(Fails<ShellExecuteFn>(kShell, "ShellExecuteW", "SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED",
                                    {[](Injector&, ShellExecuteFn, HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT) {
                                       return WithError<HINSTANCE>(ERROR_ACCESS_DENIED,
                                                                   reinterpret_cast<HINSTANCE>(SE_ERR_ACCESSDENIED));
                                     },
                                     {}}));

  // ---- Windows and messages.
  using EnumWindowsFn = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
  r.push_back(Fails<EnumWindowsFn>(kUser, "EnumWindows", "FALSE, ERROR_ACCESS_DENIED, no callback",
                                   {[](Injector&, EnumWindowsFn, WNDENUMPROC, LPARAM) {
                                      return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
                                    },
                                    {}}));
  using FindWindowFn = HWND(WINAPI*)(LPCWSTR, LPCWSTR);
  r.push_back(Fails<FindWindowFn>(kUser, "FindWindowW", "NULL, ERROR_ACCESS_DENIED",
                                  {[](Injector&, FindWindowFn, LPCWSTR, LPCWSTR) {
                                     return WithError<HWND>(ERROR_ACCESS_DENIED, nullptr);
                                   },
                                   {}}));
  using WindowPidFn = DWORD(WINAPI*)(HWND, LPDWORD);
  r.push_back(Fails<WindowPidFn>(kUser, "GetWindowThreadProcessId", "0, ERROR_INVALID_WINDOW_HANDLE, id untouched",
                                 {[](Injector&, WindowPidFn, HWND, LPDWORD) {
                                    return WithError<DWORD>(ERROR_INVALID_WINDOW_HANDLE, 0);
                                  },
                                  {}}));
  using PostFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  r.push_back(Fails<PostFn>(kUser, "PostMessageW", "FALSE, ERROR_ACCESS_DENIED",
                            {[](Injector&, PostFn, HWND, UINT, WPARAM, LPARAM) {
                               return WithError<BOOL>(ERROR_ACCESS_DENIED, FALSE);
                             },
                             {}}));
  using PostThreadFn = BOOL(WINAPI*)(DWORD, UINT, WPARAM, LPARAM);
  r.push_back(Fails<PostThreadFn>(kUser, "PostThreadMessageW", "FALSE, ERROR_INVALID_THREAD_ID",
                                  {[](Injector&, PostThreadFn, DWORD, UINT, WPARAM, LPARAM) {
                                     return WithError<BOOL>(ERROR_INVALID_THREAD_ID, FALSE);
                                   },
                                   {}}));

  // ---- VSS: creating the requester by its decorated name; ordinal 6 frees what VSS allocated.
  using VssCreateFn = HRESULT(WINAPI*)(IVssBackupComponents**);
  r.push_back(Fails<VssCreateFn>(kVss, kVssCreate, "E_ACCESSDENIED, no object",
                                 {[](Injector&, VssCreateFn, IVssBackupComponents**) -> HRESULT { return E_ACCESSDENIED; },
                                  {}}));
  using VssFreeFn = void(WINAPI*)(VSS_SNAPSHOT_PROP*);
  r.push_back(MakeRule<VssFreeFn>(kVss, nullptr, kVssFreeSnapshotProperties, RuleKind::kCannotFail, "no result", {}));

  // ---- The C runtime's pure string routines that the actions call: nothing to fail.
  for (const char* name : {"wcslen", "wcschr", "wcspbrk"}) {
    r.push_back(Exempt(kCrt, name, "pure string routine: nothing to fail"));
  }
  using VsnwprintfFn = int(WINAPI*)(wchar_t*, size_t, const wchar_t*, va_list);
  r.push_back(Fails<VsnwprintfFn>(kCrt, "_vsnwprintf", "-1 (output does not fit), nothing written",
                                  {[](Injector&, VsnwprintfFn, wchar_t*, size_t, const wchar_t*, va_list) { return -1; },
                                   {}}));

  // The C runtime's own DLL start-up: reached at load and unload, never as a step of an action.
  for (const qmtest::NamedImport& import : qmtest::RuntimeStartupImports()) {
    const std::string key = qmtest::ImportKey(import.dll, import.name, import.ordinal);
    const bool hasRule = std::any_of(r.begin(), r.end(), [&](const Rule& rule) {
      return qmtest::ImportKey(rule.dll, rule.name, rule.ordinal) == key;
    });
    if (!hasRule) r.push_back(Exempt(import.dll, import.name, import.why));
  }
  return r;
}

}  // namespace

std::string Tally::Describe() const {
  std::ostringstream out;
  out << "handles " << handles.size() << ", keys " << keys.size() << ", modules " << modules.size()
      << ", heap blocks " << heapBlocks.size();
  if (!strayReleases.empty()) {
    out << "; stray releases:";
    for (const auto& s : strayReleases) out << ' ' << s;
  }
  return out.str();
}

void Tally::Remove(std::multiset<const void*>& set, const void* item, const char* what) {
  auto found = set.find(item);
  if (found != set.end()) {
    set.erase(found);
  } else {
    strayReleases.push_back(what);
  }
}

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = BuildRules();
  return rules;
}

std::string KeyOf(const std::string& dll, const std::string& name, WORD ordinal) {
  std::string upper = dll;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper + "!" + (name.empty() ? "#" + std::to_string(ordinal) : name);
}

Injector::Injector(HMODULE module) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, MAX_PATH);
  moduleName_ = path;
  if (const auto slash = moduleName_.find_last_of("\\/"); slash != std::string::npos) moduleName_.erase(0, slash + 1);
  for (const qmtest::ImportEntry& entry : qmtest::ListImports(module)) {
    const std::string key = KeyOf(entry.dll, entry.name, entry.ordinal);
    const Rule* rule = nullptr;
    for (const Rule& candidate : Rules()) {
      if (KeyOf(candidate.dll, candidate.name, candidate.ordinal) == key) {
        rule = &candidate;
        break;
      }
    }
    if (rule == nullptr) {
      unknown_.push_back(key);
      continue;
    }
    if (rule->kind == RuleKind::kExempt) continue;
    hooks_.push_back(rule->install(module, *this, key));
    if (rule->kind == RuleKind::kFails) faultable_.insert(key);
  }
}

Injector::~Injector() {
  // Last patched, first restored: each patch remembers what the slot held before it.
  while (!hooks_.empty()) hooks_.pop_back();
}

void Injector::Arm(const std::string& key, int k) {
  target_ = key;
  failAt_ = k;
  fired_ = false;
  counts_.clear();
  tally_.Clear();
}

bool Injector::Enter(const std::string& key) {
  if (!OnTestThread()) return false;
  const int n = ++counts_[key];
  if (failAt_ != 0 && n == failAt_ && key == target_) {
    fired_ = true;
    return true;
  }
  return false;
}

bool IsRelease(const std::string& key) {
  for (const char* release : {"!CloseHandle", "!RegCloseKey", "!FreeLibrary", "!HeapFree"}) {
    const std::string suffix = release;
    if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace robust
