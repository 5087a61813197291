// The fixture of the staged shutdown behind RestartExplorer: stand-in shells started from the
// test's own Windows directory (shell_fixture.h), a shell held still while its windows are walked,
// and the records looked at by process: posts, exit-code queries, opens.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shell_fixture.h"
#include "win_owners.h"

namespace qmtest::shell {

inline constexpr DWORD kExitWaitMs = 10000;
inline constexpr UINT kWmEndSession = 0x0016;
inline constexpr UINT kWmQuit = 0x0012;
inline constexpr DWORD kQueryAccess = 0x0400;
inline constexpr DWORD kTerminateAccess = 0x0001;
inline constexpr DWORD kSuspendFailed = static_cast<DWORD>(-1);
inline constexpr wchar_t kStandInWindowClass[] = L"QmShellStandin";
inline constexpr int kClassNameCapacity = 64;

// Every thread of a process suspended for the object's life: the process takes no message and
// cannot end meanwhile, so its windows stay as they are while the DLL walks them.
class SuspendedThreads {
 public:
  explicit SuspendedThreads(DWORD pid) {
    for (DWORD id : SnapshotThreadOrder(pid)) {
      qm::UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, id));
      if (!thread || SuspendThread(thread.get()) == kSuspendFailed) {
        ++failed_;
        continue;
      }
      suspended_.push_back(std::move(thread));
    }
  }
  SuspendedThreads(const SuspendedThreads&) = delete;
  SuspendedThreads& operator=(const SuspendedThreads&) = delete;
  ~SuspendedThreads() {
    for (const qm::UniqueHandle& thread : suspended_) (void)ResumeThread(thread.get());
  }
  bool complete() const { return failed_ == 0 && !suspended_.empty(); }

 private:
  std::vector<qm::UniqueHandle> suspended_;
  int failed_ = 0;
};

// The shutdown's tests: the shell fixture, and what they look for in its records.
class ShellShutdown : public ::testing::Test, public ShellFixture {
 protected:
  // Waits until `shell` has logged `count` lines starting with `prefix`, so that what was
  // posted has been taken before a termination cuts the log.
  static void AwaitLogLines(const StandIn& shell, const std::string& prefix, size_t count) {
    for (int i = 0; i < 500 && LinesStartingWith(shell.Log(), prefix).size() < count; ++i) ::Sleep(10);
  }

  // While the DLL walks the windows for the close request `shell` is held (its threads
  // suspended), so a shell that ends on the first message still has every window for the
  // walk; then it is let go and the test waits for it to end, so that the first poll finds it
  // ended whatever the machine's speed.
  void EndsAfterCloseRequest(const StandIn& shell) {
    beforeEnumWindows = [this, &shell](LPARAM pid) {
      if (static_cast<DWORD>(pid) != shell.pid()) return;
      held_ = std::make_unique<SuspendedThreads>(shell.pid());
      EXPECT_TRUE(held_->complete()) << "the shell could not be held while its windows were walked";
    };
    afterEnumWindows = [this, &shell](LPARAM pid) {
      if (static_cast<DWORD>(pid) != shell.pid()) return;
      held_.reset();
      (void)shell.WaitForExit(kExitWaitMs);
    };
  }

  // The test's own process, listed like every process, plays a shell that is never opened: its
  // selection can be looked at, and nothing is posted to it, waited on or terminated. Its id.
  DWORD SelfNeverOpened() {
    const DWORD self = GetCurrentProcessId();
    enumWindowsThrough = false;
    seam.Fail<imp::OpenProcess>([self](DWORD, BOOL, DWORD pid) { return pid == self; }, nullptr, ERROR_ACCESS_DENIED);
    return self;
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

  static size_t StandInWindowsAmong(const std::vector<HWND>& windows) {
    return std::count_if(windows.begin(), windows.end(), [](HWND window) {
      wchar_t windowClass[kClassNameCapacity] = {};
      GetClassNameW(window, windowClass, kClassNameCapacity);
      return std::wstring(windowClass) == kStandInWindowClass;
    });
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

  // The accesses asked for `pid`, in order (every listed process is opened for the selection).
  std::vector<DWORD> OpensOf(DWORD pid) const {
    std::vector<DWORD> accesses;
    for (const auto& [access, opened] : opens) {
      if (opened == pid) accesses.push_back(access);
    }
    return accesses;
  }

  std::unique_ptr<SuspendedThreads> held_;
};

}  // namespace qmtest::shell
