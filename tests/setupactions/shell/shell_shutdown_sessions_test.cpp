// The shutdown behind RestartExplorer acts in the caller's own session only: the shells of other
// sessions, and of sessions that cannot be read, are never touched; outside a user session
// nothing is done at all; a candidate whose session changes once it is held is dropped. Sessions
// other than Wine's one are the seam's answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "shell_shutdown_fixture.h"

namespace qmtest::shell {
namespace {

// A shell is a candidate only in the caller's own session. Another session's shells (other
// users on a multi-session host; every user's, when the installer runs as LocalSystem) and a
// process whose session cannot be read are never opened, never have their modules read, and get
// nothing; the own session's shell goes through every stage. The session is asked first.
TEST_F(ShellShutdown, OnlyShellsOfTheCallersOwnSessionAreTouched) {
  constexpr DWORD kCallerSession = 3;
  StandIn own(shellPath, L"--mode never", tree.path() / L"own.log");
  StandIn other(shellPath, L"--mode never", tree.path() / L"other.log");
  StandIn unreadable(shellPath, L"--mode never", tree.path() / L"unreadable.log");
  const DWORD self = GetCurrentProcessId();
  seam.Fail<imp::ProcessIdToSessionId>([&](DWORD pid, DWORD*) { return pid == unreadable.pid(); }, FALSE,
                                       ERROR_INVALID_PARAMETER);
  onSessionOf = [&](DWORD pid, DWORD* session) -> std::optional<BOOL> {
    *session = pid == self || pid == own.pid() ? kCallerSession : pid == other.pid() ? 5 : 1;
    return TRUE;
  };
  EXPECT_EQ(RunRestart(), 0u);
  ASSERT_TRUE(own.WaitForExit(kExitWaitMs));
  EXPECT_EQ(own.ExitCode(), 0u);
  EXPECT_EQ(enumWindowsParams, std::vector<LPARAM>{static_cast<LPARAM>(own.pid())});
  EXPECT_EQ(terminations, (std::vector<std::pair<DWORD, UINT>>{{own.pid(), 0}}));
  EXPECT_EQ(Count("PostThreadMessageW"), 20u);
  for (const StandIn* untouched : {&other, &unreadable}) {
    const DWORD pid = untouched->pid();
    SCOPED_TRACE(pid);
    EXPECT_TRUE(untouched->Running());
    EXPECT_TRUE(LinesStartingWith(untouched->Log(), "window").empty());
    EXPECT_TRUE(LinesStartingWith(untouched->Log(), "thread 0 WM_QUIT").empty());
    for (const auto& [access, opened] : opens) EXPECT_NE(opened, pid) << access;
    for (const auto& [flags, of] : snapshots) EXPECT_NE(of, pid) << flags;
    EXPECT_EQ(std::count(sessionQueries.begin(), sessionQueries.end(), pid), 1);
  }
  // The caller's own session first, then each listed process's before anything else is done to it.
  ASSERT_FALSE(sessionQueries.empty());
  EXPECT_EQ(sessionQueries[0], self);
  const auto asked = std::find(trace.begin(), trace.end(), "ProcessIdToSessionId " + std::to_string(own.pid()));
  const auto opened = std::find_if(trace.begin(), trace.end(), [&](const std::string& line) {
    return line.rfind("OpenProcess", 0) == 0 && line.size() > 0 &&
           line.substr(line.rfind(' ') + 1) == std::to_string(own.pid());
  });
  EXPECT_LT(asked, opened);
}

// In session 0 (services: a management agent installing as LocalSystem), or when the caller's
// session cannot be read, nothing is looked at, ended, marked or started; the action succeeds.
TEST_F(ShellShutdown, NothingIsDoneOutsideAUserSession) {
  struct Row {
    const char* label;
    BOOL read;
    DWORD session;
  };
  const Row rows[] = {{"session 0", TRUE, 0}, {"session unreadable", FALSE, 1}};
  StandIn shell(shellPath, L"", tree.path() / L"shell.log");
  findWindowThrough = false;
  desktopWindowExists = false;  // a relaunch, had it run, would start a shell
  const DWORD self = GetCurrentProcessId();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    trace.clear();
    snapshots.clear();
    sessionQueries.clear();
    debugMessages.clear();
    findWindowClasses.clear();
    seam.StopFailing<imp::ProcessIdToSessionId>();
    if (!row.read) seam.Fail<imp::ProcessIdToSessionId>(qmtest::kEveryCall);
    onSessionOf = [&](DWORD, DWORD* session) -> std::optional<BOOL> {
      *session = row.session;
      return TRUE;
    };
    EXPECT_EQ(RunRestart(), 0u);
    EXPECT_EQ(sessionQueries, std::vector<DWORD>{self});
    EXPECT_TRUE(snapshots.empty());
    EXPECT_TRUE(opens.empty());
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(findWindowClasses.empty());
    EXPECT_TRUE(debugMessages.empty()) << "the relaunch ran";
    EXPECT_TRUE(shell.Running());
  }
}

// The first session test works by id, before anything holds the process: should it end between
// that test and the open and its id pass to a process of another session, the open reaches the
// newcomer. So the session is read again through the held handle (GetProcessId, then
// ProcessIdToSessionId), and a candidate that no longer gives the caller's session, whose
// session cannot be read, or whose handle gives no id is closed at once and gets nothing: no
// module list, no message, no poll, no termination; so is one held for queries only (the open
// with the right to terminate refused), which would otherwise be opened again to be ended.
// Sessions other than 1, the refused open and the failed GetProcessId are the seam's answers.
TEST_F(ShellShutdown, ACandidateWhoseSessionChangesOnceHeldIsDroppedAndClosed) {
  struct Row {
    const char* label;
    std::optional<BOOL> secondRead;  // the held process's session read; nullopt: the platform's
    DWORD secondSession;
    bool idFails;
    bool selected;
    bool queriesOnly = false;  // the open with both rights fails with ERROR_ACCESS_DENIED
  };
  const Row rows[] = {{"another session (5) once held", TRUE, 5, false, false},
                      {"another session (5) once held for queries only", TRUE, 5, false, false, true},
                      {"session unreadable once held (ERROR_INVALID_PARAMETER)", FALSE, 0, false, false},
                      {"GetProcessId gives 0 (ERROR_INVALID_HANDLE)", std::nullopt, 0, true, false},
                      {"still the caller's session", std::nullopt, 0, false, true}};
  seam.Record<imp::GetProcessId>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::wstring tag = std::to_wstring(&row - rows);
    StandIn shell(shellPath, L"--mode never", tree.path() / (L"moved-" + tag + L".log"));
    // The shell's session is read twice: by id first, then once it is held.
    int reads = 0;
    auto counted = seam.ScopedWatch<imp::ProcessIdToSessionId>(
        [&](const qmtest::CallOf<imp::ProcessIdToSessionId>& call) { reads += call.arg<0>() == shell.pid() ? 1 : 0; });
    const auto secondRead = [&](DWORD pid) { return pid == shell.pid() && reads == 1; };
    if (row.secondRead == FALSE) {
      seam.Fail<imp::ProcessIdToSessionId>([&](DWORD pid, DWORD*) { return secondRead(pid); }, FALSE,
                                           ERROR_INVALID_PARAMETER);
    }
    onSessionOf = [&](DWORD pid, DWORD* session) -> std::optional<BOOL> {
      if (!secondRead(pid) || !row.secondRead) return std::nullopt;
      *session = row.secondSession;
      return TRUE;
    };
    if (row.idFails) {
      seam.Fail<imp::GetProcessId>([&](HANDLE process) { return ::GetProcessId(process) == shell.pid(); }, 0,
                                   ERROR_INVALID_HANDLE);
    }
    if (row.queriesOnly) {
      seam.Fail<imp::OpenProcess>(
          [&](DWORD access, BOOL, DWORD pid) {
            return pid == shell.pid() && access == (kQueryAccess | kTerminateAccess);
          },
          nullptr, ERROR_ACCESS_DENIED);
    }
    seam.ClearRecords();
    trace.clear();
    opens.clear();
    snapshots.clear();
    processCloses.clear();
    enumWindowsParams.clear();
    exitCodeQueries.clear();
    terminations.clear();
    threadPosts.clear();

    EXPECT_EQ(RunRestart(), 0u);
    seam.StopFailing();

    const std::string id = std::to_string(shell.pid());
    const auto& idQueries = seam.Calls<imp::GetProcessId>();
    EXPECT_EQ(std::count_if(idQueries.begin(), idQueries.end(),
                            [&](const auto& query) { return query.failed || query.result == shell.pid(); }),
              1);
    EXPECT_EQ(reads, row.idFails ? 1 : 2);
    const auto moduleList = std::find(trace.begin(), trace.end(), "CreateToolhelp32Snapshot 8 " + id);
    if (row.selected) {
      EXPECT_NE(moduleList, trace.end());
      EXPECT_EQ(enumWindowsParams, std::vector<LPARAM>{static_cast<LPARAM>(shell.pid())});
      EXPECT_EQ(terminations, (std::vector<std::pair<DWORD, UINT>>{{shell.pid(), 0u}}));
      EXPECT_TRUE(shell.WaitForExit(kExitWaitMs));
      continue;
    }
    EXPECT_EQ(moduleList, trace.end());
    EXPECT_EQ(OpensOf(shell.pid()), row.queriesOnly
                                        ? (std::vector<DWORD>{kQueryAccess | kTerminateAccess, kQueryAccess})
                                        : (std::vector<DWORD>{kQueryAccess | kTerminateAccess}));
    // Closed within the selection, before the process snapshot is.
    const auto snapshotClose = std::find(trace.begin(), trace.end(), "CloseHandle snapshot 2");
    std::vector<size_t> closes;
    for (const auto& [pid, at] : processCloses) {
      if (pid == shell.pid()) closes.push_back(at);
    }
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_LE(closes[0], static_cast<size_t>(snapshotClose - trace.begin()));
    EXPECT_TRUE(enumWindowsParams.empty());
    EXPECT_EQ(QueriesOf(shell.pid()), 0u);
    EXPECT_TRUE(threadPosts.empty());
    EXPECT_TRUE(terminations.empty());
    EXPECT_TRUE(shell.Running());
    EXPECT_TRUE(LinesStartingWith(shell.Log(), "window").empty());
  }
  onSessionOf = nullptr;
}

}  // namespace
}  // namespace qmtest::shell
