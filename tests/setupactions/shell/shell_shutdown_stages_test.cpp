// The stages of the shutdown behind RestartExplorer, with stand-in shells: the close request to
// every window, the quit passes with their polls and thread messages, the termination, and what
// a shell held with fewer rights gets. Every wait, poll, post and termination is observed at the
// DLL's imports.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pe_image.h"
#include "shell_shutdown_fixture.h"

namespace qmtest::shell {
namespace {

TEST_F(ShellShutdown, CooperativeShellEndsOnTheCloseRequestAndIsPolledOncePerPass) {
  StandIn shell(shellPath, L"--windows 2", tree.path() / L"shell.log");
  StandIn elsewhere(otherShell, L"--mode never", tree.path() / L"other.log");
  const std::vector<HWND> windowsBefore = TopLevelWindowsOf(shell.pid());
  ASSERT_EQ(StandInWindowsAmong(windowsBefore), 2u);  // its own two, beside any the platform adds
  EndsAfterCloseRequest(shell);

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
  EXPECT_EQ(shell.ExitCode(), 3u);  // ended by itself
  EXPECT_EQ(LinesStartingWith(shell.Log(), "window 0 QmShellStandin"),
            (std::vector<std::string>{"window 0 QmShellStandin WM_ENDSESSION 0 1"}));
  EXPECT_EQ(enumWindowsParams, (std::vector<LPARAM>{static_cast<LPARAM>(shell.pid())}));
  ExpectCloseRequestToEveryWindow(shell.pid(), windowsBefore);
  // Twenty quit passes and the termination pass, each finding it ended at the first query.
  EXPECT_EQ(QueriesOf(shell.pid()), 21u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(threadPosts.empty());
  EXPECT_TRUE(terminations.empty());

  // The same program in another folder is no shell.
  EXPECT_TRUE(elsewhere.Running());
  EXPECT_TRUE(PostsTo(elsewhere.pid()).empty());
  EXPECT_TRUE(LinesStartingWith(elsewhere.Log(), "window").empty());
  EXPECT_EQ(QueriesOf(elsewhere.pid()), 0u);
  // The relaunch was asked for (the fake desktop window then held it off).
  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
}

TEST_F(ShellShutdown, NeverEndingShellGetsTwentyThreadQuitsThenIsTerminatedWithZero) {
  StandIn shell(shellPath, L"--mode never --windows 2", tree.path() / L"shell.log");
  const std::vector<DWORD> threads = shell.ThreadIds();
  const std::vector<HWND> windowsBefore = TopLevelWindowsOf(shell.pid());
  ASSERT_EQ(StandInWindowsAmong(windowsBefore), 2u);
  beforeTerminate = [&](DWORD) { AwaitLogLines(shell, "thread 0 WM_QUIT", 20); };

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
  EXPECT_EQ(shell.ExitCode(), 0u);
  EXPECT_EQ(terminations, (std::vector<std::pair<DWORD, UINT>>{{shell.pid(), 0u}}));
  // 20 x 5 waits of 100 ms in the quit passes, 20 more in the termination pass: 12 s in all.
  EXPECT_EQ(sleeps, std::vector<DWORD>(120, 100));
  EXPECT_EQ(QueriesOf(shell.pid()), 20u * 6u + 21u);

  // One pass: six queries with five waits between them, then one thread WM_QUIT.
  std::vector<std::string> pass;
  for (int i = 0; i < 6; ++i) {
    pass.push_back("GetExitCodeProcess " + std::to_string(shell.pid()));
    if (i < 5) pass.push_back("Sleep 100");
  }
  pass.push_back("CreateToolhelp32Snapshot 4 " + std::to_string(shell.pid()));
  pass.push_back("PostThreadMessageW " + std::to_string(threads[0]) + " 18 0 0 ok");
  pass.push_back("CloseHandle snapshot 4");
  std::vector<std::string> expected;
  for (int p = 0; p < 20; ++p) expected.insert(expected.end(), pass.begin(), pass.end());
  for (int i = 0; i < 21; ++i) {
    expected.push_back("GetExitCodeProcess " + std::to_string(shell.pid()));
    if (i < 20) expected.push_back("Sleep 100");
  }
  expected.push_back("TerminateProcess " + std::to_string(shell.pid()) + " 0");
  std::vector<std::string> observed;
  bool afterClose = false;
  for (const std::string& line : trace) {
    if (line.rfind("GetExitCodeProcess", 0) == 0) afterClose = true;
    if (afterClose) observed.push_back(line);
  }
  EXPECT_EQ(observed, expected);

  ExpectCloseRequestToEveryWindow(shell.pid(), windowsBefore);
  // Both of its own windows took the pair, in the order posted.
  EXPECT_EQ(
      LinesStartingWith(shell.Log(), "window 0 QmShellStandin"),
      (std::vector<std::string>{"window 0 QmShellStandin WM_ENDSESSION 0 1", "window 0 QmShellStandin WM_QUIT 0 0",
                                "window 0 QmShellStandin WM_ENDSESSION 0 1", "window 0 QmShellStandin WM_QUIT 0 0"}));
  EXPECT_EQ(LinesStartingWith(shell.Log(), "thread 0 WM_QUIT").size(), 20u);

  // The Tool Help records, zeroed, with their sizes.
  EXPECT_FALSE(processEntrySizes.empty());
  EXPECT_EQ(processEntrySizes, std::vector<DWORD>(processEntrySizes.size(), 568));
  EXPECT_FALSE(moduleEntrySizes.empty());
  EXPECT_EQ(moduleEntrySizes, std::vector<DWORD>(moduleEntrySizes.size(), 1080));
  EXPECT_EQ(threadEntrySizes, std::vector<DWORD>(20, 28));
  EXPECT_TRUE(entriesZeroed);
  EXPECT_TRUE(openSnapshots.empty());
}

// A shell that ends while the first pass polls it (here: after the third wait) gets no thread
// message and is not terminated; from then on each pass queries it once.
TEST_F(ShellShutdown, ShellEndingDuringTheFirstPollsGetsNoThreadQuit) {
  StandIn shell(shellPath, L"--mode never", tree.path() / L"shell.log");
  afterSleep = [&shell](size_t sleepsSoFar) {
    if (sleepsSoFar == 3) {
      TerminateProcess(shell.process(), 42);
      (void)shell.WaitForExit(kExitWaitMs);
    }
  };

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(sleeps, std::vector<DWORD>(3, 100));
  EXPECT_EQ(QueriesOf(shell.pid()), 4u + 19u + 1u);
  EXPECT_TRUE(threadPosts.empty());
  EXPECT_TRUE(terminations.empty());
  EXPECT_EQ(shell.ExitCode(), 42u);
}

// Every message is posted: the DLL imports no way of sending one.
TEST_F(ShellShutdown, PostsMessagesAndImportsNoSendingCall) {
  std::vector<std::string> user32;
  for (const qmtest::ImportEntry& entry : qmtest::ListImports(dll.get())) {
    if (_stricmp(entry.dll.c_str(), "USER32.dll") == 0) user32.push_back(entry.name);
  }
  EXPECT_NE(std::find(user32.begin(), user32.end(), "PostMessageW"), user32.end());
  EXPECT_NE(std::find(user32.begin(), user32.end(), "PostThreadMessageW"), user32.end());
  for (const std::string& name : user32) {
    EXPECT_EQ(name.find("Send"), std::string::npos) << name;
    EXPECT_EQ(name.find("Broadcast"), std::string::npos) << name;
  }
}

// Ends only on a thread WM_QUIT: the five waits of the first pass, one thread message, and
// from then on one query per pass.
TEST_F(ShellShutdown, ShellThatEndsOnTheThreadQuitGetsOneAfterTheFirstPass) {
  StandIn shell(shellPath, L"--mode thread-quit", tree.path() / L"shell.log");
  afterThreadPost = [&shell](const qmtest::shell::ThreadPost& post) {
    if (post.result) (void)shell.WaitForExit(kExitWaitMs);
  };

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
  EXPECT_EQ(sleeps, std::vector<DWORD>(5, 100));
  ASSERT_EQ(threadPosts.size(), 1u);
  EXPECT_EQ(threadPosts[0].threadId, shell.ThreadIds()[0]);
  EXPECT_EQ(QueriesOf(shell.pid()), 6u + 19u + 1u);
  EXPECT_TRUE(terminations.empty());
  EXPECT_EQ(LinesStartingWith(shell.Log(), "thread 0 WM_QUIT"), (std::vector<std::string>{"thread 0 WM_QUIT 0 0"}));
  EXPECT_EQ(LinesStartingWith(shell.Log(), "exit"), (std::vector<std::string>{"exit thread WM_QUIT"}));
}

TEST_F(ShellShutdown, OnlyTheFirstThreadWithAQueueGetsTheThreadQuit) {
  struct Row {
    const char* name;
    std::wstring args;
  };
  const Row rows[] = {{"three message threads", L"--mode never --threads 2"},
                      {"first thread without a queue", L"--mode never --queueless-main --threads 1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    threadPosts.clear();
    StandIn shell(shellPath, row.args,
                  tree.path() / (std::wstring(L"shell-") + std::to_wstring(&row - rows) + L".log"));
    const std::vector<DWORD> logged = shell.ThreadIds();
    const bool queuelessMain = row.args.find(L"queueless") != std::wstring::npos;
    // The expected walk: snapshot order, failing at threads without a queue, up to the first
    // thread that has one.
    std::vector<DWORD> walk;
    for (DWORD id : qmtest::shell::SnapshotThreadOrder(shell.pid())) {
      walk.push_back(id);
      const bool hasQueue =
          std::find(logged.begin(), logged.end(), id) != logged.end() && !(queuelessMain && id == logged[0]);
      if (hasQueue) {
        break;
      }
    }
    ASSERT_FALSE(walk.empty());
    if (queuelessMain) {
      // The main thread comes first in the snapshot and must be passed over.
      EXPECT_EQ(walk.front(), logged[0]);
      EXPECT_GE(walk.size(), 2u);
    }

    EXPECT_EQ(RunRestart(), 0u);

    ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
    ASSERT_EQ(threadPosts.size(), 20 * walk.size());
    for (size_t i = 0; i < threadPosts.size(); ++i) {
      const size_t step = i % walk.size();
      EXPECT_EQ(threadPosts[i].threadId, walk[step]) << "post " << i;
      EXPECT_EQ(threadPosts[i].result, step + 1 == walk.size() ? TRUE : FALSE) << "post " << i;
      EXPECT_EQ(threadPosts[i].message, kWmQuit);
    }
  }
}

// A failed exit-code query counts as "still running": straight to the thread message, and in
// the last pass straight to termination, without waits.
TEST_F(ShellShutdown, FailedExitCodeQueryCountsAsRunning) {
  StandIn shell(shellPath, L"--mode never", tree.path() / L"shell.log");
  seam.Fail<imp::GetExitCodeProcess>([&shell](HANDLE h, LPDWORD) { return qmtest::shell::PidOf(h) == shell.pid(); },
                                     FALSE, ERROR_ACCESS_DENIED);

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(QueriesOf(shell.pid()), 21u);
  EXPECT_EQ(threadPosts.size(), 20u);
  EXPECT_EQ(terminations, (std::vector<std::pair<DWORD, UINT>>{{shell.pid(), 0u}}));
}

// A selected shell that cannot be opened for queries gets the window messages only.
TEST_F(ShellShutdown, ShellThatCannotBeOpenedGetsTheWindowMessagesOnly) {
  StandIn shell(shellPath, L"--mode never", tree.path() / L"shell.log");
  const std::vector<HWND> windows = TopLevelWindowsOf(shell.pid());
  seam.Fail<imp::OpenProcess>([&shell](DWORD, BOOL, DWORD pid) { return pid == shell.pid(); }, nullptr,
                              ERROR_ACCESS_DENIED);

  EXPECT_EQ(RunRestart(), 0u);

  ExpectCloseRequestToEveryWindow(shell.pid(), windows);
  EXPECT_EQ(QueriesOf(shell.pid()), 0u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(threadPosts.empty());
  EXPECT_TRUE(terminations.empty());
  EXPECT_TRUE(shell.Running());
  // Neither with both rights nor with the query right alone, and never again afterwards: nothing
  // holds its id, so it is never opened by id to be ended. With no handle, no second session read.
  EXPECT_EQ(OpensOf(shell.pid()), (std::vector<DWORD>{kQueryAccess | kTerminateAccess, kQueryAccess}));
  EXPECT_EQ(std::count(sessionQueries.begin(), sessionQueries.end(), shell.pid()), 1);
}

// Opened for queries only: the termination opens it once more, with PROCESS_TERMINATE.
TEST_F(ShellShutdown, ShellHeldForQueriesOnlyIsReopenedToTerminate) {
  StandIn shell(shellPath, L"--mode never", tree.path() / L"shell.log");
  seam.Fail<imp::OpenProcess>(
      [&shell](DWORD access, BOOL, DWORD pid) {
        return pid == shell.pid() && access == (kQueryAccess | kTerminateAccess);
      },
      nullptr, ERROR_ACCESS_DENIED);

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
  EXPECT_EQ(OpensOf(shell.pid()),
            (std::vector<DWORD>{kQueryAccess | kTerminateAccess, kQueryAccess, kTerminateAccess}));
  EXPECT_EQ(terminations, (std::vector<std::pair<DWORD, UINT>>{{shell.pid(), 0u}}));
  EXPECT_EQ(shell.ExitCode(), 0u);
  EXPECT_EQ(threadPosts.size(), 20u);
}

// Only the exact marker restarts the shell: any other text shuts nothing down and starts nothing.
TEST_F(ShellShutdown, TextOtherThanTheMarkerTouchesNoShell) {
  StandIn shell(shellPath, L"--mode never", tree.path() / L"shell.log");
  for (const wchar_t* text : {L"no", L"No", L"", L"NO ", L"NOT", L" NO"}) {
    installer.properties[L"CustomActionData"] = text;
    SCOPED_TRACE(testing::PrintToString(std::wstring(text)));

    EXPECT_EQ(RunRestart(), 0u);

    EXPECT_TRUE(snapshots.empty());
    EXPECT_TRUE(windowsDirSizes.empty());
    EXPECT_TRUE(posts.empty());
    EXPECT_TRUE(opens.empty());
    EXPECT_TRUE(findWindowClasses.empty());
    EXPECT_TRUE(debugMessages.empty());
  }
  EXPECT_TRUE(shell.Running());
  EXPECT_TRUE(LinesStartingWith(shell.Log(), "window").empty());
}

// Shells are taken one after another in process snapshot order, in the close request, in every
// quit pass and in the termination pass.
TEST_F(ShellShutdown, SeveralShellsAreHandledInSnapshotOrderWithinEachPass) {
  StandIn one(shellPath, L"--mode never", tree.path() / L"one.log");
  StandIn two(shellPath, L"--mode never", tree.path() / L"two.log");
  std::vector<DWORD> listed;
  {
    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(processes, &entry); more; more = Process32NextW(processes, &entry)) {
      if (entry.th32ProcessID == one.pid() || entry.th32ProcessID == two.pid()) listed.push_back(entry.th32ProcessID);
    }
    CloseHandle(processes);
  }
  ASSERT_EQ(listed.size(), 2u);
  const StandIn& first = listed[0] == one.pid() ? one : two;
  const StandIn& second = listed[0] == one.pid() ? two : one;
  const DWORD firstThread = first.ThreadIds()[0];
  const DWORD secondThread = second.ThreadIds()[0];

  EXPECT_EQ(RunRestart(), 0u);

  ASSERT_TRUE(one.WaitForExit(kExitWaitMs));
  ASSERT_TRUE(two.WaitForExit(kExitWaitMs));
  EXPECT_EQ(enumWindowsParams,
            (std::vector<LPARAM>{static_cast<LPARAM>(first.pid()), static_cast<LPARAM>(second.pid())}));
  auto polls = [](DWORD pid, int waits) {
    std::vector<std::string> lines;
    for (int i = 0; i <= waits; ++i) {
      lines.push_back("GetExitCodeProcess " + std::to_string(pid));
      if (i < waits) lines.push_back("Sleep 100");
    }
    return lines;
  };
  auto quit = [&](std::vector<std::string>& into, DWORD pid, DWORD thread) {
    const std::vector<std::string> p = polls(pid, 5);
    into.insert(into.end(), p.begin(), p.end());
    into.push_back("CreateToolhelp32Snapshot 4 " + std::to_string(pid));
    into.push_back("PostThreadMessageW " + std::to_string(thread) + " 18 0 0 ok");
    into.push_back("CloseHandle snapshot 4");
  };
  std::vector<std::string> expected;
  for (int pass = 0; pass < 20; ++pass) {
    quit(expected, first.pid(), firstThread);
    quit(expected, second.pid(), secondThread);
  }
  for (const StandIn* shell : {&first, &second}) {
    const std::vector<std::string> p = polls(shell->pid(), 20);
    expected.insert(expected.end(), p.begin(), p.end());
    expected.push_back("TerminateProcess " + std::to_string(shell->pid()) + " 0");
  }
  const auto start = std::find_if(trace.begin(), trace.end(),
                                  [](const std::string& line) { return line.rfind("GetExitCodeProcess", 0) == 0; });
  EXPECT_EQ(std::vector<std::string>(start, trace.end()), expected);
  EXPECT_EQ(sleeps.size(), 240u);
}

// A shell that can be opened for queries but not for termination stays.
TEST_F(ShellShutdown, ShellThatCannotBeOpenedToTerminateStays) {
  StandIn shell(shellPath, L"--mode never", tree.path() / L"shell.log");
  seam.Fail<imp::OpenProcess>(
      [&shell](DWORD access, BOOL, DWORD pid) { return pid == shell.pid() && (access & kTerminateAccess) != 0; },
      nullptr, ERROR_ACCESS_DENIED);

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(OpensOf(shell.pid()),
            (std::vector<DWORD>{kQueryAccess | kTerminateAccess, kQueryAccess, kTerminateAccess}));
  // No process handle is ever made inheritable.
  EXPECT_EQ(Count("OpenProcess "), opens.size());
  for (const std::string& line : trace) {
    if (line.rfind("OpenProcess ", 0) == 0) {
      EXPECT_EQ(line.substr(line.find(' ', sizeof("OpenProcess")), 3), " 0 ") << line;
    }
  }
  EXPECT_EQ(sleeps, std::vector<DWORD>(120, 100));
  EXPECT_EQ(threadPosts.size(), 20u);
  EXPECT_TRUE(terminations.empty());
  EXPECT_TRUE(shell.Running());
}

// Without a thread snapshot, or with one that lists no thread, a pass sends no thread message;
// the stages go on and the shell is terminated at the end.
TEST_F(ShellShutdown, NoThreadSnapshotOrNoThreadInItMeansNoThreadMessage) {
  struct Row {
    const char* name;
    bool failSnapshot;
  };
  for (const Row& row : {Row{"no thread snapshot", true}, Row{"a snapshot without threads", false}}) {
    SCOPED_TRACE(row.name);
    StandIn shell(shellPath, L"--mode never", tree.path() / (std::string(row.name) + ".log"));
    trace.clear();
    sleeps.clear();
    threadPosts.clear();
    threadEntrySizes.clear();
    terminations.clear();
    seam.StopFailing<imp::CreateToolhelp32Snapshot>();
    if (row.failSnapshot) {
      seam.Fail<imp::CreateToolhelp32Snapshot>([](DWORD flags, DWORD) { return flags == TH32CS_SNAPTHREAD; },
                                               INVALID_HANDLE_VALUE, ERROR_NOT_ENOUGH_MEMORY);
    }
    onSnapshot = [](DWORD flags, DWORD) -> std::optional<HANDLE> {
      if (flags != TH32CS_SNAPTHREAD) return std::nullopt;
      return CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);  // a snapshot that holds no thread
    };

    EXPECT_EQ(RunRestart(), 0u);

    ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
    EXPECT_EQ(Count("CreateToolhelp32Snapshot 4 " + std::to_string(shell.pid())), 20u);
    EXPECT_EQ(threadEntrySizes.size(), row.failSnapshot ? 0u : 20u);
    EXPECT_TRUE(threadPosts.empty());
    EXPECT_EQ(sleeps, std::vector<DWORD>(120, 100));
    EXPECT_EQ(terminations, (std::vector<std::pair<DWORD, UINT>>{{shell.pid(), 0u}}));
    EXPECT_TRUE(openSnapshots.empty());
  }
}

}  // namespace
}  // namespace qmtest::shell
