// Relaunch of the shell: skipped while a desktop window exists; otherwise the logon session's
// startup is marked as done and explorer.exe from the Windows directory is started.
#include <windows.h>
#include <strsafe.h>

#include <cstddef>

#include "platform/platform_constants.h"
#include "shell/shell_relaunch.h"
#include "win_owners.h"

namespace {

constexpr int kFailed = 0;
constexpr int kDone = 1;

constexpr wchar_t kStartExplorerMessage[] = L"nsRE::StartExplorer";
constexpr wchar_t kNoNeedMessage[] = L"FakeStartupIsDone::No Need";
constexpr wchar_t kOpenProcessTokenMessage[] = L"FakeStartupIsDone::OpenProcessToken";
constexpr wchar_t kGetTokenInformationMessage[] = L"FakeStartupIsDone::GetTokenInformation";
constexpr wchar_t kSessionInfoMessage[] = L"FakeStartupIsDone::RegCreateKeyExA SessionInfo";
constexpr wchar_t kStartupHasBeenRunMessage[] = L"FakeStartupIsDone::RegCreateKeyExA StartupHasBeenRun";

constexpr wchar_t kDesktopWindowClass[] = L"Progman";
using qm::platform::kNoInheritance;
using qm::platform::kPathCapacity;
// One character short of the buffer, so that its last character always stays the terminator.
constexpr UINT kWindowsDirectorySize = kPathCapacity - 1;
constexpr wchar_t kShellProgram[] = L"\\explorer.exe";
constexpr wchar_t kQuote[] = L"\"";
constexpr std::size_t kCommandLineCapacity = kPathCapacity + 2;  // the path and two quotes
constexpr DWORD kStartupInfoSize = 104;
constexpr DWORD kInputIdleTimeoutMs = 2000;
constexpr DWORD kInputIdle = 0;
constexpr DWORD kNoCreationFlags = 0;

constexpr DWORD kVersionInfoSize = 276;
constexpr DWORD kTokenStatisticsSize = 56;
constexpr wchar_t kSessionInfoPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo";
// Below SessionInfo, the logon session's key: its LUID as sixteen lower-case hexadecimal digits,
// the high part first (printf's "%08x%08x").
constexpr wchar_t kHexDigits[] = L"0123456789abcdef";
constexpr int kHexDigitsPerPart = 8;
constexpr int kBitsPerHexDigit = 4;
constexpr DWORD kHexDigitMask = 0xF;
constexpr std::size_t kLuidKeyLeafCapacity = 1 + 2 * kHexDigitsPerPart + 1;  // a backslash, the digits, NUL
constexpr wchar_t kStartupHasBeenRun[] = L"StartupHasBeenRun";
constexpr DWORD kReserved = 0;
constexpr DWORD kVolatileKey = REG_OPTION_VOLATILE;
constexpr REGSAM kLuidKeyAccess = MAXIMUM_ALLOWED;
constexpr REGSAM kMarkerKeyAccess = KEY_WRITE;

static_assert(sizeof(TOKEN_STATISTICS) == kTokenStatisticsSize);
static_assert(sizeof(OSVERSIONINFOW) == kVersionInfoSize);
static_assert(sizeof(STARTUPINFOW) == kStartupInfoSize);

// The shell's full path, or false when the Windows directory cannot be read or the path does
// not fit: a cut path could name some other program, so nothing is launched then.
bool FormShellPath(wchar_t (&shellPath)[kPathCapacity]) noexcept {
  const UINT length = ::GetWindowsDirectoryW(shellPath, kWindowsDirectorySize);
  if (length == 0 || length >= kWindowsDirectorySize) return false;
  shellPath[kPathCapacity - 1] = L'\0';
  return SUCCEEDED(::StringCchCatW(shellPath, kWindowsDirectorySize + 1, kShellProgram));
}

// Eight hexadecimal digits of `value` at `digits`.
void WriteHexDigits(DWORD value, wchar_t* digits) noexcept {
  for (int i = kHexDigitsPerPart - 1; i >= 0; --i) {
    digits[i] = kHexDigits[value & kHexDigitMask];
    value >>= kBitsPerHexDigit;
  }
}

// "<SessionInfo path>\<high><low>": it always fits the buffer.
void FormLuidKeyName(const LUID& logonSession, wchar_t (&name)[kPathCapacity]) noexcept {
  wchar_t leaf[kLuidKeyLeafCapacity];
  leaf[0] = L'\\';
  WriteHexDigits(static_cast<DWORD>(logonSession.HighPart), leaf + 1);
  WriteHexDigits(logonSession.LowPart, leaf + 1 + kHexDigitsPerPart);
  leaf[kLuidKeyLeafCapacity - 1] = L'\0';
  (void)::StringCchCopyW(name, kPathCapacity, kSessionInfoPath);
  (void)::StringCchCatW(name, kPathCapacity, leaf);
}

}  // namespace

int FakeStartupIsDone() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = kVersionInfoSize;
  (void)::GetVersionExW(&version);
  if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    ::OutputDebugStringW(kNoNeedMessage);
    return kDone;
  }

  TOKEN_STATISTICS statistics = {};
  BOOL haveStatistics = FALSE;
  {
    qm::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
      ::OutputDebugStringW(kOpenProcessTokenMessage);
      return kFailed;
    }
    DWORD returned = 0;
    haveStatistics = ::GetTokenInformation(token.get(), TokenStatistics, &statistics, kTokenStatisticsSize, &returned);
  }  // the token is closed whatever the read gave, before a failure is reported
  if (!haveStatistics) {
    ::OutputDebugStringW(kGetTokenInformationMessage);
    return kFailed;
  }

  wchar_t luidKeyName[kPathCapacity] = {};
  FormLuidKeyName(statistics.AuthenticationId, luidKeyName);

  qm::UniqueKey luidKey;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, luidKeyName, kReserved, nullptr, kVolatileKey, kLuidKeyAccess, nullptr,
                        luidKey.put(), nullptr) != ERROR_SUCCESS) {
    ::OutputDebugStringW(kSessionInfoMessage);
    return kFailed;
  }
  qm::UniqueKey markerKey;
  if (::RegCreateKeyExW(luidKey.get(), kStartupHasBeenRun, kReserved, nullptr, kVolatileKey, kMarkerKeyAccess, nullptr,
                        markerKey.put(), nullptr) != ERROR_SUCCESS) {
    ::OutputDebugStringW(kStartupHasBeenRunMessage);
    return kFailed;
  }
  // The subkey closes before the LUID key.
  markerKey.reset();
  return kDone;
}

namespace nsRE {

int StartExplorer() {
  ::OutputDebugStringW(kStartExplorerMessage);
  if (::FindWindowW(kDesktopWindowClass, nullptr) != nullptr) return kFailed;

  wchar_t shellPath[kPathCapacity] = {};
  const bool canLaunch = FormShellPath(shellPath);
  // Quoted, with the path also as the application name, so that a Windows directory with
  // blanks in it can never start another program.
  wchar_t commandLine[kCommandLineCapacity] = {};
  const bool formed = canLaunch && SUCCEEDED(::StringCchCopyW(commandLine, kCommandLineCapacity, kQuote)) &&
                      SUCCEEDED(::StringCchCatW(commandLine, kCommandLineCapacity, shellPath)) &&
                      SUCCEEDED(::StringCchCatW(commandLine, kCommandLineCapacity, kQuote));

  (void)FakeStartupIsDone();
  if (!formed) return kFailed;

  STARTUPINFOW startup = {};
  startup.cb = kStartupInfoSize;
  PROCESS_INFORMATION created = {};
  if (!::CreateProcessW(shellPath, commandLine, nullptr, nullptr, kNoInheritance, kNoCreationFlags, nullptr, nullptr,
                        &startup, &created)) {
    return kFailed;
  }
  qm::UniqueHandle process(created.hProcess);
  qm::UniqueHandle thread(created.hThread);
  const int result = ::WaitForInputIdle(process.get(), kInputIdleTimeoutMs) == kInputIdle ? kDone : kFailed;
  // The shell runs on by itself; only our handles to it go.
  process.reset();
  thread.reset();
  return result;
}

}  // namespace nsRE
