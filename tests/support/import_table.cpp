#include "import_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>

#include "pe_image.h"

namespace qmtest {
namespace {

using imp::kAdvapi32;
using imp::kCrt;
using imp::kKernel32;
using imp::kMsi;
using imp::kShell32;
using imp::kShlwapi;
using imp::kUser32;
using imp::kVssapi;

// What a DLL that starts no thread and throws nothing must never carry.
constexpr const char* kNeverImported[] = {"KERNEL32.DLL!SuspendThread",
                                          "KERNEL32.DLL!GetThreadContext",
                                          "KERNEL32.DLL!SetThreadContext",
                                          "KERNEL32.DLL!SetProcessAffinityMask",
                                          "KERNEL32.DLL!AddVectoredExceptionHandler",
                                          "KERNEL32.DLL!RaiseException",
                                          "KERNEL32.DLL!RtlUnwindEx",
                                          "MSVCRT.DLL!_beginthreadex",
                                          "MSVCRT.DLL!signal"};

const char* kNames[] = {"handles", "keys", "modules", "heap blocks"};

}  // namespace

void Tally::Release(Resource kind, const void* item, const char* how) {
  auto& held = held_[Index(kind)];
  auto found = held.find(item);
  if (found != held.end()) {
    held.erase(found);
  } else {
    stray_.push_back(how);
  }
}

bool Tally::Empty() const {
  return std::all_of(std::begin(held_), std::end(held_), [](const auto& held) { return held.empty(); });
}

std::string Tally::Describe() const {
  std::ostringstream out;
  for (std::size_t i = 0; i < std::size(held_); ++i) out << (i == 0 ? "" : ", ") << kNames[i] << " " << held_[i].size();
  if (!stray_.empty()) {
    out << "; stray releases:";
    for (const auto& s : stray_) out << ' ' << s;
  }
  return out.str();
}

// The calls that clang-cl emits by itself, whatever the code says: it zeroes large structures with
// memset and copies records and text with memcpy, where GCC writes the same stores and copies
// inline. So only the Microsoft-ABI DLLs import them.
const std::vector<NamedImport>& CompilerCalls() {
  static const std::vector<NamedImport> calls = {
#ifdef QM_MICROSOFT_ABI_DLLS
      {kCrt, "memset", 0, "clang-cl: zeroing a large structure"},
      {kCrt, "memcpy", 0, "clang-cl: copying a record or a known length of text"},
#endif
  };
  return calls;
}

const std::vector<NamedImport>& SnapkeeperCalls() {
  static const std::vector<NamedImport> calls = {
      {kKernel32, "GetProcessHeap", 0, "the heap of the handle and everything it holds"},
      {kKernel32, "HeapAlloc", 0, "the handle, the name copy, the snapshot id, the properties"},
      {kKernel32, "HeapFree", 0, "their release"},
      {kKernel32, "OutputDebugStringW", 0, "the failing step's message"},
      {kCrt, "wcslen", 0, "the length of the volume name to copy"},
      {kVssapi, imp::CreateVssBackupComponents::kName, 0, "creates the requester"},
      {kVssapi, nullptr, imp::VssFreeSnapshotProperties::kOrdinal, "frees the strings of the snapshot properties"},
  };
  return calls;
}

const std::vector<NamedImport>& SetupactionsCalls() {
  static const std::vector<NamedImport> calls = {
      {kMsi, nullptr, imp::MsiGetPropertyW::kOrdinal, "installer property read"},
      {kMsi, nullptr, imp::MsiSetPropertyW::kOrdinal, "installer property write"},
      {kMsi, "MsiSetMode", 0, "a restart asked for at the end of the installation"},
      {kAdvapi32, "RegOpenKeyExW", 0, "product keys, the reboot record"},
      {kAdvapi32, "RegCreateKeyExW", 0, "the reboot record, the shell's startup marker"},
      {kAdvapi32, "RegQueryValueExW", 0, "ExePath, LastUsedUserName, CacheName, Reboot"},
      {kAdvapi32, "RegSetValueExW", 0, "the reboot record"},
      {kAdvapi32, "RegCloseKey", 0, "every key"},
      {kAdvapi32, "OpenProcessToken", 0, "the logon session of the startup marker"},
      {kAdvapi32, "GetTokenInformation", 0, "the logon session of the startup marker"},
      {kKernel32, "CloseHandle", 0, "every kernel handle"},
      {kKernel32, "CreateFileW", 0, "opening a client pipe"},
      {kKernel32, "WaitNamedPipeW", 0, "a busy client pipe"},
      {kKernel32, "SetNamedPipeHandleState", 0, "message mode on a client pipe"},
      {kKernel32, "WriteFile", 0, "the command message"},
      {kKernel32, "CreateEventW", 0, "the command write's completion"},
      {kKernel32, "CancelIoEx", 0, "a command write that the server does not take in time"},
      {kKernel32, "GetOverlappedResult", 0, "waiting until the cancelled write has let go of the message"},
      {kKernel32, "GetLastError", 0, "why a pipe did not open, why a snapshot failed"},
      {kKernel32, "OpenMutexW", 0, "is the client running"},
      {kKernel32, "WaitForSingleObject", 0, "waiting for the client to end, for the command write"},
      {kKernel32, "ReleaseMutex", 0, "the client mutex that the stop wait acquired"},
      {kKernel32, "ProcessIdToSessionId", 0, "the caller's session and each shell's"},
      {kKernel32, "GetProcessId", 0, "a held shell's id, to read its session again"},
      {kKernel32, "GetCurrentProcessId", 0, "the caller's session"},
      {kKernel32, "Sleep", 0, "the pause after the restore agent, the shell polls"},
      {kKernel32, "CreateToolhelp32Snapshot", 0, "processes, a process's modules, threads"},
      {kKernel32, "Process32FirstW", 0, "the process walk"},
      {kKernel32, "Process32NextW", 0, "the process walk"},
      {kKernel32, "Module32FirstW", 0, "a process's executable"},
      {kKernel32, "Thread32First", 0, "a shell's threads"},
      {kKernel32, "Thread32Next", 0, "a shell's threads"},
      {kKernel32, "OpenProcess", 0, "holding and polling a shell"},
      {kKernel32, "GetExitCodeProcess", 0, "has a shell ended"},
      {kKernel32, "TerminateProcess", 0, "a shell that does not end"},
      {kKernel32, "GetWindowsDirectoryW", 0, "the shell's path"},
      {kKernel32, "CreateProcessW", 0, "starting the new shell"},
      {kKernel32, "GetCurrentProcess", 0, "the caller's token"},
      {kKernel32, "GetVersionExW", 0, "whether the startup marker is needed"},
      {kKernel32, "OutputDebugStringW", 0, "the shell relaunch's messages"},
      {kKernel32, "LoadLibraryExW", 0, "the vendor's installer library, its imports from its folder and System32"},
      {kKernel32, "GetProcAddress", 0, "its two entry points"},
      {kKernel32, "FreeLibrary", 0, "its release"},
      {kKernel32, "GetProcessHeap", 0, "property text, registry text, the process lists"},
      {kKernel32, "HeapAlloc", 0, "property text, registry text, the process lists"},
      {kKernel32, "HeapFree", 0, "their release"},
      {kUser32, "EnumWindows", 0, "the shell's top-level windows"},
      {kUser32, "GetWindowThreadProcessId", 0, "a window's process"},
      {kUser32, "PostMessageW", 0, "the close request"},
      {kUser32, "PostThreadMessageW", 0, "the thread WM_QUIT"},
      {kUser32, "FindWindowW", 0, "is a desktop shown"},
      {kUser32, "WaitForInputIdle", 0, "waiting for the new shell"},
      {kShell32, "ShellExecuteW", 0, "launching the client program"},
      {kShlwapi, "PathCombineW", 0, "the vendor library's paths"},
      {kCrt, "_vsnwprintf", 0, "StringCchPrintfW: the shell path, the marker key"},
      {kCrt, "wcslen", 0, "text lengths"},
      {kCrt, "wcschr", 0, "a user name naming one subkey"},
      {kCrt, "wcspbrk", 0, "a plain pipe endpoint"},
  };
  return calls;
}

const std::vector<NamedImport>& ProductCallsOf(const std::string& fileName) {
  static const std::vector<NamedImport> none;
  if (_stricmp(fileName.c_str(), "snapkeeper.dll") == 0) return SnapkeeperCalls();
  if (_stricmp(fileName.c_str(), "setupactions.dll") == 0) return SetupactionsCalls();
  return none;
}

std::string ImportKey(const std::string& dll, const std::string& name, WORD ordinal) {
  std::string upper = dll;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper + "!" + (name.empty() ? "#" + std::to_string(ordinal) : name);
}

std::vector<std::string> ImportKeys(HMODULE module) {
  std::vector<std::string> keys;
  for (const ImportEntry& entry : ListImports(module)) keys.push_back(ImportKey(entry.dll, entry.name, entry.ordinal));
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> KeysOf(const std::vector<NamedImport>& imports) {
  std::vector<std::string> keys;
  for (const NamedImport& import : imports) {
    keys.push_back(ImportKey(import.dll, import.name != nullptr ? import.name : "", import.ordinal));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void ExpectImportsExactly(HMODULE module, const std::vector<NamedImport>& productCalls) {
  const std::vector<std::string> actual = ImportKeys(module);
  // The compiler's own calls may be there or not (each DLL needs only some of them).
  const std::vector<std::string> compiler = KeysOf(CompilerCalls());
  std::vector<std::string> own;
  std::set_difference(actual.begin(), actual.end(), compiler.begin(), compiler.end(), std::back_inserter(own));
  const std::vector<std::string> expected = KeysOf(productCalls);
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::set_difference(expected.begin(), expected.end(), own.begin(), own.end(), std::back_inserter(missing));
  std::set_difference(own.begin(), own.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  EXPECT_TRUE(unexpected.empty()) << "imports no list names (add each with its reason): "
                                  << testing::PrintToString(unexpected);
  EXPECT_TRUE(missing.empty()) << "listed but not imported: " << testing::PrintToString(missing);
  for (const char* never : kNeverImported) {
    EXPECT_EQ(std::find(actual.begin(), actual.end(), never), actual.end()) << never;
  }
}

}  // namespace qmtest
