// package_probe.exe: what the end-to-end package runs need to see from inside the Wine prefix and
// cannot get from `wine reg` or the stand-ins' own logs. Test and demo only.
//
//   package_probe.exe marker-key   prints the startup marker key of this logon session under
//                                  HKEY_CURRENT_USER: the SessionInfo key of the shell followed by
//                                  the logon session's LUID as <HighPart %08x><LowPart %08x>
//   package_probe.exe shells       prints the id of every process whose executable (first module)
//                                  is the Windows directory's explorer.exe, one per line
//   package_probe.exe end-shell <id>   terminates that process, but only when it is such a shell
//                                  (exit code 0 when it was ended, 1 otherwise)
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "win_owners.h"

namespace {

using qm::UniqueFileHandle;
using qm::UniqueHandle;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr DWORD kEndWaitMs = 5000;
constexpr wchar_t kSessionInfoKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo";

std::wstring ShellPath() {
  wchar_t directory[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(directory) + L"\\explorer.exe";
}

std::vector<DWORD> ShellProcessIds() {
  std::vector<DWORD> ids;
  const std::wstring shell = ShellPath();
  UniqueFileHandle processes(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (shell.empty() || !processes) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(processes.get(), &entry); more; more = Process32NextW(processes.get(), &entry)) {
    UniqueFileHandle modules(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, entry.th32ProcessID));
    if (!modules) continue;
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    if (Module32FirstW(modules.get(), &module) && _wcsicmp(module.szExePath, shell.c_str()) == 0) {
      ids.push_back(entry.th32ProcessID);
    }
  }
  return ids;
}

int PrintMarkerKey() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return kFailed;
  TOKEN_STATISTICS statistics{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenStatistics, &statistics, sizeof statistics, &size)) return kFailed;
  std::wprintf(L"%ls\\%08x%08x\n", kSessionInfoKey, static_cast<unsigned>(statistics.AuthenticationId.HighPart),
               static_cast<unsigned>(statistics.AuthenticationId.LowPart));
  return 0;
}

int EndShell(DWORD id) {
  bool isShell = false;
  for (DWORD shell : ShellProcessIds()) isShell = isShell || shell == id;
  if (!isShell) return kFailed;
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!process || !TerminateProcess(process.get(), 0)) return kFailed;
  return WaitForSingleObject(process.get(), kEndWaitMs) == WAIT_OBJECT_0 ? 0 : kFailed;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"marker-key") == 0) return PrintMarkerKey();
  if (argc == 2 && std::wcscmp(argv[1], L"shells") == 0) {
    for (DWORD id : ShellProcessIds()) std::wprintf(L"%lu\n", id);
    return 0;
  }
  if (argc == 3 && std::wcscmp(argv[1], L"end-shell") == 0) {
    return EndShell(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  }
  std::fwprintf(stderr, L"usage: package_probe marker-key | shells | end-shell <id>\n");
  return kUsage;
}
