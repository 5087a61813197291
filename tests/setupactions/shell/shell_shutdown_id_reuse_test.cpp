// A process id that passes from an ended shell to a newcomer, after the shell's end or while the
// shell is being selected: the newcomer is never polled, messaged or terminated. The platform's
// side of the reuse is played at the DLL's imports.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "shell_shutdown_fixture.h"

namespace qmtest::shell {
namespace {

// Once a shell has ended, the system may hand its id to a new process. The platform side of
// that is simulated at the DLL's imports: from the shell's end on, opening the shell's id
// opens the newcomer, and the newcomer's threads carry the shell's id in thread snapshots.
// The newcomer must never be polled, messaged or terminated.
TEST_F(ShellShutdown, ProcessThatTakesOverAnEndedShellsIdIsNeverTouched) {
  struct Row {
    const char* name;
    const wchar_t* shellArgs;
    bool endsAtCloseRequest;
  };
  const Row rows[] = {{"ends at the close request", L"", true},
                      {"ends at the first thread quit", L"--mode thread-quit", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring tag = std::to_wstring(&row - rows);
    StandIn shell(shellPath, row.shellArgs, tree.path() / (L"shell-" + tag + L".log"));
    StandIn newcomer(otherShell, L"--mode never --threads 1", tree.path() / (L"newcomer-" + tag + L".log"));
    bool reused = false;
    auto endAndReuse = [&] {
      ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
      reused = true;
    };
    afterEnumWindows = [&](LPARAM pid) {
      if (row.endsAtCloseRequest && static_cast<DWORD>(pid) == shell.pid()) endAndReuse();
    };
    afterThreadPost = [&](const qmtest::shell::ThreadPost& post) {
      if (!row.endsAtCloseRequest && post.result && !reused) endAndReuse();
    };
    onOpenProcess = [&](DWORD access, DWORD pid) -> std::optional<HANDLE> {
      if (reused && pid == shell.pid()) return ::OpenProcess(access, FALSE, newcomer.pid());
      return std::nullopt;
    };
    afterThreadEntry = [&](THREADENTRY32& entry) {
      if (reused && entry.th32OwnerProcessID == newcomer.pid()) entry.th32OwnerProcessID = shell.pid();
    };
    std::vector<DWORD> newcomerThreads = qmtest::shell::SnapshotThreadOrder(newcomer.pid());
    exitCodeQueries.clear();
    threadPosts.clear();
    terminations.clear();
    posts.clear();

    EXPECT_EQ(RunRestart(), 0u);

    EXPECT_TRUE(reused);
    EXPECT_EQ(QueriesOf(newcomer.pid()), 0u);
    EXPECT_EQ(QueriesOf(shell.pid()), row.endsAtCloseRequest ? 21u : 6u + 19u + 1u);
    for (const qmtest::shell::ThreadPost& post : threadPosts) {
      EXPECT_EQ(std::count(newcomerThreads.begin(), newcomerThreads.end(), post.threadId), 0);
    }
    EXPECT_EQ(threadPosts.size(), row.endsAtCloseRequest ? 0u : 1u);
    EXPECT_TRUE(terminations.empty());
    EXPECT_TRUE(PostsTo(newcomer.pid()).empty());
    EXPECT_TRUE(newcomer.Running());
    EXPECT_TRUE(LinesStartingWith(newcomer.Log(), "window").empty());
    EXPECT_TRUE(LinesStartingWith(newcomer.Log(), "thread 0 WM_").empty());
    EXPECT_TRUE(LinesStartingWith(newcomer.Log(), "thread 1 WM_").empty());
  }
}

// The instant of the selection itself: the shell ends while its id is being looked at, and the
// platform is simulated as it behaves: the id passes to a newcomer (opening it opens the
// newcomer, its module list and threads are the newcomer's, its windows report the id) once
// the shell has ended and no handle of the DLL to it is open any more. A shell ending right
// after its module list was read is then still held, and the id never passes on while the
// shutdown runs; a shell ending before it is opened leaves the newcomer to be opened, whose own
// module list shows it is no shell. Either way the newcomer is never polled, messaged or
// terminated.
TEST_F(ShellShutdown, ShellEndingWhileItsIdIsSelectedNeverLetsTheNewcomerBeHeld) {
  struct Row {
    const char* name;
    bool endsAfterItsModuleList;  // else: before its id is first opened or looked at
  };
  const Row rows[] = {{"ends right after its module list is read", true}, {"ends before it is opened", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring tag = std::to_wstring(&row - rows);
    StandIn shell(shellPath, L"--mode never", tree.path() / (L"race-shell-" + tag + L".log"));
    StandIn newcomer(otherShell, L"--mode never --threads 1", tree.path() / (L"race-newcomer-" + tag + L".log"));
    bool ended = false;
    bool reused = false;
    auto end = [&] {
      if (ended) return;
      ended = true;
      TerminateProcess(shell.process(), 42);
      ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
    };
    // Whether the id belongs to the newcomer now: once passed on, it stays so.
    auto idPassedOn = [&] {
      if (!reused && ended) {
        reused = std::none_of(openedPids.begin(), openedPids.end(),
                              [&](const auto& held) { return held.second == shell.pid(); });
      }
      return reused;
    };
    onOpenProcess = [&](DWORD access, DWORD pid) -> std::optional<HANDLE> {
      if (pid != shell.pid()) return std::nullopt;
      if (!row.endsAfterItsModuleList) end();
      if (idPassedOn()) return ::OpenProcess(access, FALSE, newcomer.pid());
      return std::nullopt;
    };
    onSnapshot = [&](DWORD flags, DWORD pid) -> std::optional<HANDLE> {
      if (pid != shell.pid()) return std::nullopt;
      if (!row.endsAfterItsModuleList) end();
      if (idPassedOn()) return ::CreateToolhelp32Snapshot(flags, newcomer.pid());
      return std::nullopt;
    };
    afterModule32First = [&](MODULEENTRY32W& entry) {
      if (row.endsAfterItsModuleList && entry.th32ProcessID == shell.pid()) end();
    };
    afterThreadEntry = [&](THREADENTRY32& entry) {
      if (entry.th32OwnerProcessID == newcomer.pid() && idPassedOn()) entry.th32OwnerProcessID = shell.pid();
    };
    auto windowOwner = seam.ScopedAnswer<imp::GetWindowThreadProcessId>([&](HWND window, LPDWORD pid) -> DWORD {
      const DWORD thread = ::GetWindowThreadProcessId(window, pid);
      if (pid != nullptr && *pid == newcomer.pid() && idPassedOn()) *pid = shell.pid();
      return thread;
    });
    trace.clear();
    opens.clear();
    processCloses.clear();
    enumWindowsParams.clear();
    exitCodeQueries.clear();
    threadPosts.clear();
    terminations.clear();
    posts.clear();
    sleeps.clear();

    EXPECT_EQ(RunRestart(), 0u);

    EXPECT_TRUE(ended);
    const std::string id = std::to_string(shell.pid());
    auto at = [this](const std::string& line) { return std::find(trace.begin(), trace.end(), line) - trace.begin(); };
    const auto heldOpen = at("OpenProcess " + std::to_string(kQueryAccess | kTerminateAccess) + " 0 " + id);
    const auto moduleList = at("CreateToolhelp32Snapshot 8 " + id);
    ASSERT_LT(moduleList, static_cast<std::ptrdiff_t>(trace.size()));
    EXPECT_LT(heldOpen, moduleList);  // the open pins the id its module list is read for
    if (row.endsAfterItsModuleList) {
      // Selected and held: the polls see the ended shell, at the first query of each pass.
      EXPECT_EQ(enumWindowsParams, (std::vector<LPARAM>{static_cast<LPARAM>(shell.pid())}));
      EXPECT_EQ(QueriesOf(shell.pid()), 21u);
    } else {
      // The newcomer was opened and compared, not selected, and let go within the selection.
      EXPECT_TRUE(enumWindowsParams.empty());
      EXPECT_EQ(OpensOf(shell.pid()), (std::vector<DWORD>{kQueryAccess | kTerminateAccess}));
      const auto snapshotClose = std::find(trace.begin(), trace.end(), "CloseHandle snapshot 2");
      std::vector<size_t> idCloses;
      for (const auto& [pid, at] : processCloses) {
        if (pid == shell.pid()) idCloses.push_back(at);
      }
      ASSERT_EQ(idCloses.size(), 1u);
      EXPECT_LE(idCloses[0], static_cast<size_t>(snapshotClose - trace.begin()));
    }
    EXPECT_EQ(QueriesOf(newcomer.pid()), 0u);
    EXPECT_TRUE(threadPosts.empty());
    EXPECT_TRUE(terminations.empty());
    EXPECT_TRUE(PostsTo(newcomer.pid()).empty());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(newcomer.Running());
    EXPECT_TRUE(LinesStartingWith(newcomer.Log(), "window").empty());
    EXPECT_TRUE(LinesStartingWith(newcomer.Log(), "thread 0 WM_").empty());
    EXPECT_TRUE(LinesStartingWith(newcomer.Log(), "thread 1 WM_").empty());
    onOpenProcess = nullptr;
    onSnapshot = nullptr;
    afterModule32First = nullptr;
    afterThreadEntry = nullptr;
  }
}

}  // namespace
}  // namespace qmtest::shell
