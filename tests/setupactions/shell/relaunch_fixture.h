// The relaunch tests' fixture: the shell fixture plus records of the token, the startup marker's
// keys, the launch and the wait for the new shell (each failable at the seam), and the logon
// session's marker key removed around each test (its LUID is played as 0x1:0xABC).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shell_fixture.h"

namespace qmtest::shell {

inline constexpr wchar_t kSessionInfo[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo";
inline constexpr wchar_t kLuidKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\0000000100000abc";
inline constexpr LONG kLuidHigh = 0x1;
inline constexpr DWORD kLuidLow = 0xABC;
inline constexpr DWORD kStartWaitMs = 10000;
inline const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-1));

struct KeyCreation {
  HKEY parent;
  std::wstring name;
  DWORD reserved;
  bool hasClass;
  DWORD options;
  REGSAM access;
  bool hasSecurity;
  bool asksDisposition;
  HKEY created;
  LSTATUS result;
};

struct Launch {
  std::wstring application;  // "(null)" when none
  std::wstring commandLine;
  bool processSecurity, threadSecurity;
  BOOL inherit;
  DWORD flags;
  bool environment, directory;
  DWORD startupSize;
  bool startupZeroBeyondSize;
  bool infoZeroed;
  PROCESS_INFORMATION created;
  BOOL result;
};

class ShellRelaunch : public ::testing::Test, public ShellFixture {
 public:
  ShellRelaunch() {
    // What the fixture plays: the platform it asks for, and the logon session 0x1:0xABC.
    seam.Answer<imp::GetVersionExW>([this](auto original, LPOSVERSIONINFOW info) -> BOOL {
      BOOL result = original(info);
      if (platformId) info->dwPlatformId = *platformId;
      return result;
    });
    seam.Answer<imp::GetTokenInformation>(
        [](auto original, HANDLE t, TOKEN_INFORMATION_CLASS cls, LPVOID buffer, DWORD length, PDWORD returned) -> BOOL {
          BOOL result = original(t, cls, buffer, length, returned);
          if (result && cls == TokenStatistics) {
            auto* statistics = static_cast<TOKEN_STATISTICS*>(buffer);
            statistics->AuthenticationId.HighPart = kLuidHigh;
            statistics->AuthenticationId.LowPart = kLuidLow;
          }
          return result;
        });

    // What it records, of every call, failed or not (a test fails them at the seam).
    seam.Watch<imp::GetVersionExW>([this](const qmtest::CallOf<imp::GetVersionExW>&, LPOSVERSIONINFOW info) {
      versionSizes.push_back(info->dwOSVersionInfoSize);
      order.push_back("GetVersionExW");
    });
    seam.Watch<imp::OpenProcessToken>(
        [this](const qmtest::CallOf<imp::OpenProcessToken>& call, HANDLE process, DWORD access, PHANDLE out) {
          tokenOpens.push_back({process, access});
          order.push_back("OpenProcessToken");
          if (call.result) token = *out;
        });
    seam.Watch<imp::GetTokenInformation>([this](const qmtest::CallOf<imp::GetTokenInformation>& call) {
      tokenQueries.push_back({call.arg<0>(), static_cast<int>(call.arg<1>()), call.arg<3>()});
      order.push_back("GetTokenInformation");
      closesBeforeTokenQuery = closedHandles.size();
    });
    seam.Watch<imp::RegCreateKeyExW>([this](const qmtest::CallOf<imp::RegCreateKeyExW>& call, HKEY, LPCWSTR, DWORD,
                                            LPWSTR cls, DWORD, REGSAM, LPSECURITY_ATTRIBUTES security, PHKEY out,
                                            LPDWORD disposition) {
      const std::wstring& name = call.arg<1>();
      order.push_back(std::string("RegCreateKeyExW ") +
                      (name == L"StartupHasBeenRun" ? "StartupHasBeenRun" : "SessionInfo"));
      keyCreations.push_back({call.arg<0>(), name, call.arg<2>(), cls != nullptr, call.arg<4>(), call.arg<5>(),
                              security != nullptr, disposition != nullptr,
                              call.result == ERROR_SUCCESS ? *out : nullptr, call.result});
    });
    seam.Watch<imp::RegCloseKey>([this](const qmtest::CallOf<imp::RegCloseKey>& call) {
      keyCloses.push_back(call.arg<0>());
      order.push_back("RegCloseKey");
    });
    seam.Watch<imp::CreateProcessW>([this](const qmtest::CallOf<imp::CreateProcessW>& call, LPCWSTR app,
                                           LPWSTR commandLine, LPSECURITY_ATTRIBUTES ps, LPSECURITY_ATTRIBUTES ts,
                                           BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory,
                                           LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
      order.push_back("CreateProcessW");
      Launch record{};
      record.application = app != nullptr ? app : L"(null)";
      record.commandLine = commandLine != nullptr ? commandLine : L"(null)";
      record.processSecurity = ps != nullptr;
      record.threadSecurity = ts != nullptr;
      record.inherit = inherit;
      record.flags = flags;
      record.environment = environment != nullptr;
      record.directory = directory != nullptr;
      record.startupSize = startup->cb;
      record.startupZeroBeyondSize = true;
      const auto* bytes = reinterpret_cast<const unsigned char*>(startup);
      for (size_t i = sizeof(DWORD); i < sizeof(STARTUPINFOW); ++i) {
        record.startupZeroBeyondSize = record.startupZeroBeyondSize && bytes[i] == 0;
      }
      const PROCESS_INFORMATION zero = {};
      record.infoZeroed = std::memcmp(&call.arg<9>().onEntry, &zero, sizeof(zero)) == 0;
      record.result = call.result;
      if (call.result) record.created = *info;
      launches.push_back(record);
    });
    seam.Watch<imp::WaitForInputIdle>([this](const qmtest::CallOf<imp::WaitForInputIdle>& call) {
      idleWaits.push_back({call.arg<0>(), call.arg<1>()});
      order.push_back("WaitForInputIdle");
      closesBeforeIdleWait = closedHandles.size();
      idleResults.push_back(call.result);
    });
    desktopWindowExists = false;
    DeleteMarker();
  }
  ~ShellRelaunch() override {
    // Every shell this test started goes again.
    for (const Launch& launch : launches) {
      if (!launch.result) continue;
      HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, launch.created.dwProcessId);
      if (process != nullptr) {
        TerminateProcess(process, 99);
        WaitForSingleObject(process, kStartWaitMs);
        CloseHandle(process);
      }
    }
    DeleteMarker();
  }

  static void DeleteMarker() { (void)RegDeleteTreeW(HKEY_CURRENT_USER, kLuidKey); }

  // The new shell's log (its default: the program path + ".log"), once it has come up.
  std::vector<qmtest::shell::LogLine> NewShellLog(const std::filesystem::path& program) const {
    const std::filesystem::path log = program.wstring() + L".log";
    for (int i = 0; i < 500 && LinesStartingWith(qmtest::shell::ReadLog(log), "ready").empty(); ++i) ::Sleep(10);
    return qmtest::shell::ReadLog(log);
  }

  std::optional<DWORD> platformId;  // replaces dwPlatformId when set
  std::vector<DWORD> versionSizes;
  std::vector<std::pair<HANDLE, DWORD>> tokenOpens;
  HANDLE token = nullptr;
  std::vector<std::tuple<HANDLE, int, DWORD>> tokenQueries;  // token, class, length
  std::vector<KeyCreation> keyCreations;
  std::vector<HKEY> keyCloses;
  std::vector<Launch> launches;
  std::vector<std::pair<HANDLE, DWORD>> idleWaits;
  std::vector<DWORD> idleResults;
  std::vector<std::string> order;     // the marker's and the launch's calls, in the order made
  size_t closesBeforeTokenQuery = 0;  // handle values are reused: only later closes count
  size_t closesBeforeIdleWait = 0;

  // True when the token was closed after its statistics were asked for.
  bool TokenClosed() const {
    if (token == nullptr || closesBeforeTokenQuery > closedHandles.size()) return false;
    return std::find(closedHandles.begin() + static_cast<std::ptrdiff_t>(closesBeforeTokenQuery), closedHandles.end(),
                     token) != closedHandles.end();
  }

  // The new shell's two handles were closed, the process handle first, after the wait (only
  // closes from then on count: an earlier close may have had the same handle value).
  void ExpectLaunchHandlesClosed(const Launch& started) const {
    ASSERT_LE(closesBeforeIdleWait, closedHandles.size());
    const auto from = closedHandles.begin() + static_cast<std::ptrdiff_t>(closesBeforeIdleWait);
    auto at = [&](HANDLE h) { return std::find(from, closedHandles.end(), h); };
    ASSERT_NE(at(started.created.hProcess), closedHandles.end());
    ASSERT_NE(at(started.created.hThread), closedHandles.end());
    EXPECT_LT(at(started.created.hProcess), at(started.created.hThread));
  }

  static bool IsVolatile(HKEY parent, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, path, 0, KEY_CREATE_SUB_KEY, &key) != ERROR_SUCCESS) return false;
    HKEY probe = nullptr;
    // A key that lives only in memory may have no child that lives on disk.
    const LSTATUS result =
        RegCreateKeyExW(key, L"qmprobe", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &probe, nullptr);
    if (result == ERROR_SUCCESS) {
      RegCloseKey(probe);
      RegDeleteKeyW(key, L"qmprobe");
    }
    RegCloseKey(key);
    return result == ERROR_CHILD_MUST_BE_VOLATILE;
  }

  static DWORD ValueCount(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFFFFFF;
    DWORD values = 0xFFFFFFFF;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    return values;
  }
};

}  // namespace qmtest::shell
