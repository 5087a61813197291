// The relaunch behind RestartExplorer: the "Progman" test, the volatile startup marker of the
// logon session, the launch of explorer.exe from the (test's own) Windows directory and the
// wait for it, with the token, the registry, the launch and the debug output seen at the imports.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "relaunch_fixture.h"

namespace {

using qmtest::shell::kCurrentProcess;
using qmtest::shell::KeyCreation;
using qmtest::shell::kLuidKey;
using qmtest::shell::kSessionInfo;
using qmtest::shell::kStartWaitMs;
using qmtest::shell::Launch;
using qmtest::shell::LinesStartingWith;
using qmtest::shell::ShellFixture;
using qmtest::shell::ShellRelaunch;
namespace imp = qmtest::imp;
using qmtest::shell::StandIn;

TEST_F(ShellRelaunch, MarksTheSessionThenStartsTheShellQuotedAndWaitsForIt) {
  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
  EXPECT_EQ(findWindowClasses, (std::vector<std::wstring>{L"Progman"}));
  EXPECT_EQ(windowsDirSizes, (std::vector<UINT>{260, 259}));  // the shutdown's, then the relaunch's

  // The marker: version, token, statistics, then the two volatile keys.
  EXPECT_EQ(versionSizes, (std::vector<DWORD>{276}));
  EXPECT_EQ(tokenOpens, (std::vector<std::pair<HANDLE, DWORD>>{{kCurrentProcess, TOKEN_QUERY}}));
  ASSERT_EQ(tokenQueries.size(), 1u);
  EXPECT_EQ(std::get<0>(tokenQueries[0]), token);
  EXPECT_EQ(std::get<1>(tokenQueries[0]), 10);
  EXPECT_EQ(std::get<2>(tokenQueries[0]), 56u);
  EXPECT_TRUE(TokenClosed());
  ASSERT_EQ(keyCreations.size(), 2u);
  const KeyCreation& luid = keyCreations[0];
  EXPECT_EQ(luid.parent, HKEY_CURRENT_USER);
  EXPECT_EQ(luid.name, kLuidKey);
  EXPECT_EQ(luid.name.size(), 79u);
  const KeyCreation& marker = keyCreations[1];
  EXPECT_EQ(marker.parent, luid.created);
  EXPECT_EQ(marker.name, L"StartupHasBeenRun");
  EXPECT_EQ(luid.access, static_cast<REGSAM>(MAXIMUM_ALLOWED));
  EXPECT_EQ(marker.access, static_cast<REGSAM>(KEY_WRITE));
  for (const KeyCreation& key : keyCreations) {
    EXPECT_EQ(key.result, ERROR_SUCCESS);
    EXPECT_EQ(key.reserved, 0u);
    EXPECT_FALSE(key.hasClass);
    EXPECT_EQ(key.options, static_cast<DWORD>(REG_OPTION_VOLATILE));
    EXPECT_FALSE(key.hasSecurity);
    EXPECT_FALSE(key.asksDisposition);
  }
  EXPECT_EQ(keyCloses, (std::vector<HKEY>{marker.created, luid.created}));
  const std::wstring markerPath = std::wstring(kLuidKey) + L"\\StartupHasBeenRun";
  EXPECT_TRUE(IsVolatile(HKEY_CURRENT_USER, kLuidKey));
  EXPECT_TRUE(IsVolatile(HKEY_CURRENT_USER, markerPath.c_str()));
  EXPECT_EQ(ValueCount(kLuidKey), 0u);
  EXPECT_EQ(ValueCount(markerPath.c_str()), 0u);

  // The launch: the shell path as the application, quoted as the command line.
  ASSERT_EQ(launches.size(), 1u);
  const Launch& started = launches[0];
  ASSERT_TRUE(started.result);
  EXPECT_EQ(started.application, shellPath.wstring());
  EXPECT_EQ(started.commandLine, L"\"" + shellPath.wstring() + L"\"");
  EXPECT_FALSE(started.processSecurity);
  EXPECT_FALSE(started.threadSecurity);
  EXPECT_EQ(started.inherit, FALSE);
  EXPECT_EQ(started.flags, 0u);
  EXPECT_FALSE(started.environment);
  EXPECT_FALSE(started.directory);
  EXPECT_EQ(started.startupSize, 104u);
  EXPECT_TRUE(started.startupZeroBeyondSize);
  EXPECT_TRUE(started.infoZeroed);
  EXPECT_EQ(idleWaits, (std::vector<std::pair<HANDLE, DWORD>>{{started.created.hProcess, 2000}}));
  EXPECT_EQ(idleResults, (std::vector<DWORD>{0}));
  ExpectLaunchHandlesClosed(started);
  EXPECT_EQ(order, (std::vector<std::string>{"GetVersionExW", "OpenProcessToken", "GetTokenInformation",
                                             "RegCreateKeyExW SessionInfo", "RegCreateKeyExW StartupHasBeenRun",
                                             "RegCloseKey", "RegCloseKey", "CreateProcessW", "WaitForInputIdle"}));

  // The new shell runs.
  const auto log = NewShellLog(shellPath);
  ASSERT_FALSE(LinesStartingWith(log, "ready").empty());
  EXPECT_EQ(log.front().pid, started.created.dwProcessId);
  EXPECT_EQ(LinesStartingWith(log, "start"), (std::vector<std::string>{"start \"" + shellPath.string() + "\""}));
}

TEST_F(ShellRelaunch, ExistingMarkerKeysAreOpenedAndTheLaunchFollows) {
  HKEY existing = nullptr;
  const std::wstring markerPath = std::wstring(kLuidKey) + L"\\StartupHasBeenRun";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, markerPath.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &existing, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(existing);

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
  ASSERT_EQ(keyCreations.size(), 2u);
  EXPECT_EQ(keyCreations[0].result, ERROR_SUCCESS);
  EXPECT_EQ(keyCreations[1].result, ERROR_SUCCESS);
  EXPECT_EQ(launches.size(), 1u);
}

// Each failure of the marker writes its one message; the shell is started all the same.
TEST_F(ShellRelaunch, EachMarkerFailureWritesItsMessageAndTheShellStillStarts) {
  struct Row {
    const char* name;
    std::function<void(ShellRelaunch&)> arrange;
    const wchar_t* message;
    size_t keyCreationsMade;
  };
  const Row rows[] = {
      {"not NT", [](ShellRelaunch& t) { t.platformId = VER_PLATFORM_WIN32_WINDOWS; }, L"FakeStartupIsDone::No Need", 0},
      {"no token", [](ShellRelaunch& t) { t.seam.Fail<imp::OpenProcessToken>(qmtest::kEveryCall); },
       L"FakeStartupIsDone::OpenProcessToken", 0},
      {"no statistics", [](ShellRelaunch& t) { t.seam.Fail<imp::GetTokenInformation>(qmtest::kEveryCall); },
       L"FakeStartupIsDone::GetTokenInformation", 0},
      {"no LUID key", [](ShellRelaunch& t) { t.seam.Fail<imp::RegCreateKeyExW>(1, ERROR_ACCESS_DENIED); },
       L"FakeStartupIsDone::RegCreateKeyExA SessionInfo", 1},
      {"no marker key", [](ShellRelaunch& t) { t.seam.Fail<imp::RegCreateKeyExW>(2, ERROR_ACCESS_DENIED); },
       L"FakeStartupIsDone::RegCreateKeyExA StartupHasBeenRun", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platformId.reset();
    seam.StopFailing();
    debugMessages.clear();
    keyCreations.clear();
    keyCloses.clear();
    tokenOpens.clear();
    tokenQueries.clear();
    closedHandles.clear();
    token = nullptr;
    const size_t launchesBefore = launches.size();
    DeleteMarker();
    row.arrange(*this);

    EXPECT_EQ(RunRestart(), 0u);

    EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer", row.message}));
    EXPECT_EQ(keyCreations.size(), row.keyCreationsMade);
    ASSERT_EQ(launches.size(), launchesBefore + 1);
    EXPECT_TRUE(launches.back().result);
    if (std::string(row.name) == "not NT") {
      EXPECT_TRUE(tokenOpens.empty());
    }
    if (std::string(row.name) == "no token") {
      EXPECT_TRUE(tokenQueries.empty());
    }
    // The token is closed whatever the statistics read did.
    if (token != nullptr) {
      EXPECT_TRUE(TokenClosed());
    }
    if (row.keyCreationsMade == 2) {
      // The LUID key stays (created before the failure) and its handle is closed.
      EXPECT_EQ(keyCloses, (std::vector<HKEY>{keyCreations[0].created}));
      HKEY left = nullptr;
      EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kLuidKey, 0, KEY_READ, &left), ERROR_SUCCESS);
      if (left != nullptr) RegCloseKey(left);
    } else {
      EXPECT_TRUE(keyCloses.empty());
    }
  }
}

// The token goes whatever its statistics read gave: it is already closed when that read's
// failure is reported.
TEST_F(ShellRelaunch, TokenIsClosedBeforeAFailedStatisticsReadIsReported) {
  seam.Fail<imp::GetTokenInformation>(qmtest::kEveryCall);
  std::optional<bool> tokenClosedAtMessage;
  afterDebugMessage = [this, &tokenClosedAtMessage](const std::wstring& text) {
    if (text != L"FakeStartupIsDone::GetTokenInformation") return;
    tokenClosedAtMessage = TokenClosed();
  };

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_TRUE(tokenClosedAtMessage.has_value());
  EXPECT_TRUE(*tokenClosedAtMessage);
  EXPECT_EQ(launches.size(), 1u);
}

TEST_F(ShellRelaunch, FakeDesktopWindowMeansNoMarkerAndNoLaunch) {
  desktopWindowExists = true;

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
  EXPECT_EQ(windowsDirSizes, (std::vector<UINT>{260}));  // the shutdown's only
  EXPECT_TRUE(versionSizes.empty());
  EXPECT_TRUE(keyCreations.empty());
  EXPECT_TRUE(launches.empty());
}

// A real "Progman" window, made by a stand-in outside the Windows directory (so that the
// shutdown leaves it alone), holds the relaunch off.
TEST_F(ShellRelaunch, RealProgmanWindowHoldsTheRelaunchOff) {
  findWindowThrough = true;
  const bool platformHasOne = ::FindWindowW(L"Progman", nullptr) != nullptr;
  std::optional<StandIn> desktop;
  if (platformHasOne) std::printf("note: the prefix already has a \"Progman\" window\n");
  if (!platformHasOne) desktop.emplace(otherShell, L"--mode never --progman", tree.path() / L"desktop.log");

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
  EXPECT_TRUE(keyCreations.empty());
  EXPECT_TRUE(launches.empty());
  if (desktop) {
    EXPECT_TRUE(desktop->Running());
  }
}

// The shell path must fit in 259 characters; a Windows directory with blanks in it cannot start
// another program, since the path is the application name and the command line is quoted.
TEST_F(ShellRelaunch, ShellPathThatDoesNotFitOrCannotBeReadLaunchesNothing) {
  struct Row {
    const char* name;
    std::optional<std::wstring> windowsDir;
    bool launched;
  };
  const std::wstring base = L"C:\\";
  const Row rows[] = {
      {"path of 259", base + std::wstring(246 - base.size(), L'w'), true},
      {"path of 260", base + std::wstring(247 - base.size(), L'w'), false},
      {"directory of 258", base + std::wstring(258 - base.size(), L'w'), false},
      {"directory too long for the buffer", base + std::wstring(300, L'w'), false},
      {"unreadable", std::nullopt, false},
  };
  seam.Fail<imp::CreateProcessW>(qmtest::kEveryCall);  // none of these folders exists; only the arguments matter
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reportedWindowsDir = row.windowsDir;
    launches.clear();
    windowsDirSizes.clear();
    keyCreations.clear();
    debugMessages.clear();
    DeleteMarker();

    EXPECT_EQ(RunRestart(), 0u);

    EXPECT_EQ(windowsDirSizes, (std::vector<UINT>{260, 259}));
    EXPECT_EQ(keyCreations.size(), 2u);  // the marker is made either way
    EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
    if (row.launched) {
      ASSERT_EQ(launches.size(), 1u);
      const std::wstring path = *row.windowsDir + L"\\explorer.exe";
      EXPECT_EQ(path.size(), 259u);
      EXPECT_EQ(launches[0].application, path);
      EXPECT_EQ(launches[0].commandLine, L"\"" + path + L"\"");
    } else {
      EXPECT_TRUE(launches.empty());
    }
    EXPECT_TRUE(idleWaits.empty());  // a failed launch waits for nothing
  }
}

TEST_F(ShellRelaunch, WindowsDirectoryWithBlanksStartsOnlyTheShell) {
  const std::filesystem::path blankDir = tree.path() / L"Win dows";
  const std::filesystem::path decoy = tree.path() / L"Win.exe";
  std::filesystem::create_directories(blankDir);
  std::filesystem::copy_file(qmtest::BinDirectory() / L"shell_standin.exe", blankDir / L"explorer.exe");
  std::filesystem::copy_file(qmtest::BinDirectory() / L"shell_standin.exe", decoy);
  reportedWindowsDir = blankDir.wstring();

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_EQ(launches.size(), 1u);
  ASSERT_TRUE(launches[0].result);
  EXPECT_FALSE(LinesStartingWith(NewShellLog(blankDir / L"explorer.exe"), "ready").empty());
  EXPECT_FALSE(std::filesystem::exists(decoy.wstring() + L".log"));
}

TEST_F(ShellRelaunch, FailedLaunchWaitsForNothing) {
  seam.Fail<imp::CreateProcessW>(qmtest::kEveryCall);

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(launches.size(), 1u);
  EXPECT_TRUE(idleWaits.empty());
  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
}

// A shell slow to become input-idle: the wait ends after 2000 ms, the shell runs on and both
// of its handles are closed.
TEST_F(ShellRelaunch, SlowShellTimesOutAndRunsOn) {
  SetEnvironmentVariableW(L"QM_SHELL_STANDIN_ARGS", L"--idle-delay 4000");

  EXPECT_EQ(RunRestart(), 0u);

  SetEnvironmentVariableW(L"QM_SHELL_STANDIN_ARGS", nullptr);
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_TRUE(launches[0].result);
  EXPECT_EQ(idleWaits.size(), 1u);
  EXPECT_EQ(idleResults, (std::vector<DWORD>{WAIT_TIMEOUT}));
  ExpectLaunchHandlesClosed(launches[0]);
  HANDLE shell = OpenProcess(SYNCHRONIZE, FALSE, launches[0].created.dwProcessId);
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(WaitForSingleObject(shell, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(shell);
  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
}

}  // namespace
