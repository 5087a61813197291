// The staged shutdown behind RestartExplorer, with stand-in shells started from the test's own
// Windows directory and every wait, poll, post and termination observed at the DLL's imports.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell_fixture.h"

namespace {

using shelltest::LinesStartingWith;
using shelltest::Post;
using shelltest::ShellFixture;
using shelltest::StandIn;

constexpr DWORD kExitWaitMs = 10000;
constexpr UINT kWmEndSession = 0x0016;
constexpr UINT kWmQuit = 0x0012;
constexpr DWORD kQueryAccess = 0x0400;
constexpr DWORD kTerminateAccess = 0x0001;

class ShellShutdown : public ::testing::Test, public ShellFixture {
 protected:
  // Waits until `shell` has logged `count` lines starting with `prefix`, so that what was
  // posted has been taken before a termination cuts the log.
  static void AwaitLogLines(const StandIn& shell, const std::string& prefix, size_t count) {
    for (int i = 0; i < 500 && LinesStartingWith(shell.Log(), prefix).size() < count; ++i) ::Sleep(10);
  }

  // After the close request to `shell` the test waits for it to end, so that the first poll
  // finds it ended whatever the machine's speed.
  void EndsAfterCloseRequest(const StandIn& shell) {
    afterEnumWindows = [&shell](LPARAM pid) {
      if (static_cast<DWORD>(pid) == shell.pid()) (void)shell.WaitForExit(kExitWaitMs);
    };
  }

  std::vector<Post> PostsTo(DWORD pid) const {
    std::vector<Post> out;
    for (const Post& p : posts) {
      if (p.ownerPid == pid) out.push_back(p);
    }
    return out;
  }

  static std::vector<HWND> TopLevelWindowsOf(DWORD pid) {
    struct Search {
      DWORD pid;
      std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND window, LPARAM lp) -> BOOL {
          auto* s = reinterpret_cast<Search*>(lp);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          if (owner == s->pid) s->found.push_back(window);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  // Each top-level window of the process got WM_ENDSESSION (0, ENDSESSION_CLOSEAPP) and then
  // WM_QUIT (0, 0), posted, and nothing else was posted to it.
  void ExpectCloseRequestToEveryWindow(DWORD pid, const std::vector<HWND>& windows) const {
    ASSERT_FALSE(windows.empty());
    const std::vector<Post> toProcess = PostsTo(pid);
    ASSERT_EQ(toProcess.size(), 2 * windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      const Post& end = toProcess[2 * i];
      const Post& quit = toProcess[2 * i + 1];
      EXPECT_EQ(end.window, windows[i]) << i;
      EXPECT_EQ(end.message, kWmEndSession) << i;
      EXPECT_EQ(end.wParam, 0u) << i;
      EXPECT_EQ(end.lParam, 1) << i;
      EXPECT_EQ(quit.window, windows[i]) << i;
      EXPECT_EQ(quit.message, kWmQuit) << i;
      EXPECT_EQ(quit.wParam, 0u) << i;
      EXPECT_EQ(quit.lParam, 0) << i;
    }
  }

  size_t QueriesOf(DWORD pid) const { return std::count(exitCodeQueries.begin(), exitCodeQueries.end(), pid); }
};

TEST_F(ShellShutdown, CooperativeShellEndsOnTheCloseRequestAndIsPolledOncePerPass) {
  StandIn shell(shellPath, L"", tree.path() / L"shell.log");
  StandIn elsewhere(otherShell, L"--mode never", tree.path() / L"other.log");
  const std::vector<HWND> windowsBefore = TopLevelWindowsOf(shell.pid());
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
  StandIn shell(shellPath, L"--mode never", tree.path() / L"shell.log");
  const std::vector<DWORD> threads = shell.ThreadIds();
  const std::vector<HWND> windowsBefore = TopLevelWindowsOf(shell.pid());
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
  EXPECT_EQ(LinesStartingWith(shell.Log(), "window 0 QmShellStandin"),
            (std::vector<std::string>{"window 0 QmShellStandin WM_ENDSESSION 0 1", "window 0 QmShellStandin WM_QUIT 0 0"}));
  EXPECT_EQ(LinesStartingWith(shell.Log(), "thread 0 WM_QUIT").size(), 20u);
}

}  // namespace
