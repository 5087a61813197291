// The staged shutdown behind RestartExplorer, with stand-in shells started from the test's own
// Windows directory and every wait, poll, post and termination observed at the DLL's imports.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pe_image.h"
#include "shell_fixture.h"
#include "win_owners.h"

namespace {

using qmtest::shell::LinesStartingWith;
using qmtest::shell::Post;
using qmtest::shell::ShellFixture;
namespace imp = qmtest::imp;
using qmtest::shell::StandIn;

constexpr DWORD kExitWaitMs = 10000;
constexpr UINT kWmEndSession = 0x0016;
constexpr UINT kWmQuit = 0x0012;
constexpr DWORD kQueryAccess = 0x0400;
constexpr DWORD kTerminateAccess = 0x0001;
constexpr DWORD kSuspendFailed = static_cast<DWORD>(-1);
constexpr wchar_t kStandInWindowClass[] = L"QmShellStandin";
constexpr int kClassNameCapacity = 64;

// Every thread of a process suspended for the object's life: the process takes no message and
// cannot end meanwhile, so its windows stay as they are while the DLL walks them.
class SuspendedThreads {
 public:
  explicit SuspendedThreads(DWORD pid) {
    for (DWORD id : qmtest::shell::SnapshotThreadOrder(pid)) {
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

// Snapshot and selection first; the process snapshot is closed before the first post. Each
// listed process is opened before its module list is read, and only the shell stays open.
TEST_F(ShellShutdown, ProcessSnapshotIsClosedBeforeAnythingIsPosted) {
  StandIn shell(shellPath, L"", tree.path() / L"shell.log");
  EndsAfterCloseRequest(shell);

  EXPECT_EQ(RunRestart(), 0u);

  // The caller's own session is asked first of all.
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(trace[0], "ProcessIdToSessionId " + std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(trace[1], "CreateToolhelp32Snapshot 2 0");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "CreateToolhelp32Snapshot 2 0"), 1);
  const auto firstPost = std::find_if(trace.begin(), trace.end(),
                                      [](const std::string& line) { return line.rfind("PostMessageW", 0) == 0; });
  ASSERT_NE(firstPost, trace.end());
  EXPECT_LT(std::find(trace.begin(), trace.end(), "CloseHandle snapshot 2"), firstPost);
  // Between the two, per listed process and nothing else: its session (the caller's, here),
  // the open with both rights (and with the query right alone when that fails), its session read
  // again through the handle when one was had, then its module snapshot, closed.
  const auto close = std::find(trace.begin(), trace.end(), "CloseHandle snapshot 2");
  const size_t closeAt = static_cast<size_t>(close - trace.begin());
  size_t modules = 0;
  size_t held = 0;
  for (auto line = trace.begin() + 2; line != close;) {
    const std::string session = "ProcessIdToSessionId ";
    ASSERT_EQ(line->rfind(session, 0), 0u) << *line;
    const std::string id = line->substr(session.size());
    ++line;
    ASSERT_NE(line, close);
    const std::string open = "OpenProcess " + std::to_string(kQueryAccess | kTerminateAccess) + " 0 ";
    ASSERT_EQ(*line, open + id);
    EXPECT_NE(id, "0");
    ++line;
    if (line != close && *line == "OpenProcess " + std::to_string(kQueryAccess) + " 0 " + id) ++line;
    ASSERT_NE(line, close);
    if (*line == "GetProcessId " + id) {
      ++line;
      ASSERT_NE(line, close);
      EXPECT_EQ(*line, session + id);
      ++line;
      ++held;
      ASSERT_NE(line, close);
    }
    EXPECT_EQ(*line, "CreateToolhelp32Snapshot 8 " + id);
    ++line;
    ASSERT_NE(line, close);
    EXPECT_EQ(*line, "CloseHandle snapshot 8");
    ++line;
    ++modules;
  }
  EXPECT_EQ(modules, processEntrySizes.size() - 1);  // the last Process32NextW ends the list
  EXPECT_EQ(held, processCloses.size());             // every process handle had its session read again
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "CloseHandle snapshot 8"), static_cast<long>(modules));
  // Every handle but the shell's was closed again within the selection; the shell's is held
  // until the termination pass has queried it.
  const std::string lastQuery = "GetExitCodeProcess " + std::to_string(shell.pid());
  const auto lastQueryAt =
      static_cast<size_t>(std::find(trace.rbegin(), trace.rend(), lastQuery).base() - trace.begin());
  ASSERT_GT(lastQueryAt, closeAt);
  size_t shellCloses = 0;
  for (const auto& [pid, at] : processCloses) {
    if (pid == shell.pid()) {
      ++shellCloses;
      EXPECT_GE(at, lastQueryAt);
    } else {
      EXPECT_LE(at, closeAt) << pid;
    }
  }
  EXPECT_EQ(shellCloses, 1u);
  EXPECT_TRUE(openedPids.empty());
}

TEST_F(ShellShutdown, NoProcessSnapshotMeansNothingAndNoRelaunch) {
  seam.Fail<imp::CreateToolhelp32Snapshot>([](DWORD flags, DWORD) { return flags == TH32CS_SNAPPROCESS; },
                                           INVALID_HANDLE_VALUE, ERROR_NOT_ENOUGH_MEMORY);

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(snapshots, (std::vector<std::pair<DWORD, DWORD>>{{TH32CS_SNAPPROCESS, 0}}));
  EXPECT_TRUE(windowsDirSizes.empty());
  EXPECT_TRUE(enumWindowsParams.empty());
  EXPECT_TRUE(opens.empty());
  EXPECT_TRUE(debugMessages.empty());  // nsRE::StartExplorer never ran
}

TEST_F(ShellShutdown, NoShellRunningPostsNothingWaitsNothingAndRelaunches) {
  StandIn elsewhere(otherShell, L"--mode never", tree.path() / L"other.log");

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(windowsDirSizes, (std::vector<UINT>{260}));
  EXPECT_TRUE(enumWindowsParams.empty());
  // Each process opened for the comparison was closed again before the process snapshot was.
  EXPECT_FALSE(opens.empty());
  EXPECT_TRUE(openedPids.empty());
  const auto snapshotClose = std::find(trace.begin(), trace.end(), "CloseHandle snapshot 2");
  for (const auto& [pid, at] : processCloses) EXPECT_LE(at, static_cast<size_t>(snapshotClose - trace.begin())) << pid;
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(exitCodeQueries.empty());
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(elsewhere.Running());
  EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
}

// The process list grows on the heap, 16 ids at first and twice as many each time: a walk longer
// than its first blocks keeps every id, in order, in blocks of 16, 32 and 64 ids; a growth that
// cannot be had ends the walk there (no later entry is asked for) and the ids had so far are
// still looked at. The walk is played (ids from kFirstId on, then ERROR_NO_MORE_FILES); none of
// those processes exists, so none is selected.
TEST_F(ShellShutdown, AProcessListThatGrowsKeepsEveryIdAndOneThatCannotGrowEndsTheWalk) {
  constexpr DWORD kFirstId = 0x10000;
  constexpr SIZE_T kIdBytes = sizeof(DWORD);
  struct Row {
    const char* label;
    DWORD processes;
    SIZE_T refusedBlock;  // the list block that cannot be had (bytes); 0: every block can
    DWORD idsListed;
    std::vector<SIZE_T> listBlocks;  // in bytes, as asked for
  };
  const Row rows[] = {
      {"16 processes: one block, full", 16, 0, 16, {16 * kIdBytes}},
      {"20 processes, the second block refused", 20, 32 * kIdBytes, 16, {16 * kIdBytes, 32 * kIdBytes}},
      {"40 processes: three blocks", 40, 0, 40, {16 * kIdBytes, 32 * kIdBytes, 64 * kIdBytes}},
      {"40 processes, the third block refused", 40, 64 * kIdBytes, 32, {16 * kIdBytes, 32 * kIdBytes, 64 * kIdBytes}}};
  DWORD caller = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &caller));
  seam.Record<imp::Process32NextW>();
  seam.Record<imp::HeapAlloc>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    DWORD played = 0;
    const auto step = [&](HANDLE, LPPROCESSENTRY32W entry) -> BOOL {
      if (played == row.processes) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
      }
      entry->th32ProcessID = kFirstId + played++;
      return TRUE;
    };
    auto first = seam.ScopedAnswer<imp::Process32FirstW>(step);
    auto next = seam.ScopedAnswer<imp::Process32NextW>(step);
    onSessionOf = [&](DWORD pid, DWORD* session) -> std::optional<BOOL> {
      if (pid < kFirstId) return std::nullopt;
      *session = caller;  // each one is looked at as a candidate of the caller's session
      return TRUE;
    };
    seam.StopFailing<imp::HeapAlloc>();
    if (row.refusedBlock != 0) {
      seam.Fail<imp::HeapAlloc>([&](HANDLE, DWORD, SIZE_T bytes) { return bytes == row.refusedBlock; }, nullptr,
                                ERROR_NOT_ENOUGH_MEMORY);
    }
    seam.ClearRecords();
    sessionQueries.clear();

    EXPECT_EQ(RunRestart(), 0u);

    std::vector<DWORD> looked;
    for (DWORD pid : sessionQueries) {
      if (pid >= kFirstId) looked.push_back(pid);
    }
    std::vector<DWORD> listed(row.idsListed);
    for (DWORD i = 0; i < row.idsListed; ++i) listed[i] = kFirstId + i;
    EXPECT_EQ(looked, listed);
    // The first entry and one next entry per id listed; after a refused growth no further one.
    EXPECT_EQ(seam.CallCount<imp::Process32NextW>(), row.refusedBlock != 0 ? row.idsListed : row.processes);
    std::vector<SIZE_T> listBlocks;
    for (const auto& allocation : seam.Calls<imp::HeapAlloc>()) {
      if (allocation.arg<2>() % (16 * kIdBytes) == 0) listBlocks.push_back(allocation.arg<2>());
    }
    EXPECT_EQ(listBlocks, row.listBlocks);
    EXPECT_TRUE(seam.tally().Empty()) << seam.tally().Describe();
    EXPECT_TRUE(enumWindowsParams.empty());
  }
  seam.StopFailing<imp::HeapAlloc>();
  onSessionOf = nullptr;
}

// The shell path is compared with A-Z folded to a-z only, at equal lengths. The module path of
// the test's own process is rewritten per row; nothing is done to it beyond the selection.
TEST_F(ShellShutdown, SelectionComparesTheFirstModulePathFoldingOnlyAsciiLetters) {
  struct Row {
    const char* name;
    std::wstring windowsDir;
    std::wstring modulePath;
    bool selected;
  };
  const Row rows[] = {
      {"exact", L"C:\\QmTest\\Windows", L"C:\\QmTest\\Windows\\explorer.exe", true},
      {"ascii case", L"C:\\QmTest\\Windows", L"c:\\qmtest\\WINDOWS\\EXPLORER.EXE", true},
      // The ends of the folded range, and the characters just outside it ('@' + 32 is '`',
      // '[' + 32 is '{'), which must compare as they are.
      {"A folds to a", L"C:\\QmTest\\WindowsA", L"C:\\QmTest\\Windowsa\\explorer.exe", true},
      {"a folds to A", L"C:\\QmTest\\Windowsa", L"C:\\QmTest\\WindowsA\\explorer.exe", true},
      {"Z folds to z", L"C:\\QmTest\\WindowsZ", L"C:\\QmTest\\Windowsz\\explorer.exe", true},
      {"z folds to Z", L"C:\\QmTest\\Windowsz", L"C:\\QmTest\\WindowsZ\\explorer.exe", true},
      {"@ [ ` { equal", L"C:\\QmTest\\@[`{", L"C:\\QmTest\\@[`{\\explorer.exe", true},
      {"@ is no `", L"C:\\QmTest\\Windows@", L"C:\\QmTest\\Windows`\\explorer.exe", false},
      {"` is no @", L"C:\\QmTest\\Windows`", L"C:\\QmTest\\Windows@\\explorer.exe", false},
      {"[ is no {", L"C:\\QmTest\\Windows[", L"C:\\QmTest\\Windows{\\explorer.exe", false},
      {"{ is no [", L"C:\\QmTest\\Windows{", L"C:\\QmTest\\Windows[\\explorer.exe", false},
      {"non-ascii case", L"C:\\QmTest\\W\u00e4ndows", L"C:\\QmTest\\W\u00c4ndows\\explorer.exe", false},
      {"non-ascii equal", L"C:\\QmTest\\W\u00e4ndows", L"C:\\QmTest\\W\u00e4ndows\\explorer.exe", true},
      {"one longer", L"C:\\QmTest\\Windows", L"C:\\QmTest\\Windows\\explorer.exe2", false},
      {"one shorter", L"C:\\QmTest\\Windows", L"C:\\QmTest\\Windows\\explorer.ex", false},
      {"other folder", L"C:\\QmTest\\Windows", L"C:\\QmTest\\Other\\explorer.exe", false},
      {"ends with it", L"C:\\QmTest\\Windows", L"D:\\C:\\QmTest\\Windows\\explorer.exe", false},
      {"empty", L"C:\\QmTest\\Windows", L"", false},
  };
  const DWORD self = SelfNeverOpened();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reportedWindowsDir = row.windowsDir;
    afterModule32First = [&](MODULEENTRY32W& entry) {
      if (entry.th32ProcessID == self) wcscpy_s(entry.szExePath, row.modulePath.c_str());
    };
    enumWindowsParams.clear();
    EXPECT_EQ(RunRestart(), 0u);
    const bool selected = std::find(enumWindowsParams.begin(), enumWindowsParams.end(), static_cast<LPARAM>(self)) !=
                          enumWindowsParams.end();
    EXPECT_EQ(selected, row.selected);
    EXPECT_EQ(enumWindowsParams.size(), row.selected ? 1u : 0u);
  }
}

TEST_F(ShellShutdown, UnreadableModuleListIsNotSelected) {
  struct Row {
    const char* name;
    bool failSnapshot;
  };
  const DWORD self = SelfNeverOpened();
  reportedWindowsDir = L"C:\\QmTest\\Windows";
  for (const Row& row : {Row{"no module snapshot", true}, Row{"no first module", false}}) {
    SCOPED_TRACE(row.name);
    const auto ofSelf = [self](DWORD flags, DWORD pid) { return flags == TH32CS_SNAPMODULE && pid == self; };
    seam.StopFailing<imp::CreateToolhelp32Snapshot>();
    if (row.failSnapshot) seam.Fail<imp::CreateToolhelp32Snapshot>(ofSelf, INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED);
    onSnapshot = [&](DWORD flags, DWORD pid) -> std::optional<HANDLE> {
      if (!ofSelf(flags, pid)) return std::nullopt;
      // A snapshot of nothing: the thread list of no thread, so Module32FirstW fails on it.
      return CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    };
    afterModule32First = [&](MODULEENTRY32W& entry) {
      if (entry.th32ProcessID == self) wcscpy_s(entry.szExePath, L"C:\\QmTest\\Windows\\explorer.exe");
    };
    enumWindowsParams.clear();
    EXPECT_EQ(RunRestart(), 0u);
    EXPECT_TRUE(enumWindowsParams.empty());
  }
}

// The shell path must fit in 260 characters with its terminator; otherwise nothing is selected
// and no process is even opened nor its module list looked at.
TEST_F(ShellShutdown, WindowsDirectoryTooLongOrUnreadableGivesAnEmptySelection) {
  struct Row {
    const char* name;
    std::optional<std::wstring> windowsDir;
    bool formed;
  };
  const std::wstring base = L"C:\\";
  const Row rows[] = {
      {"path of 259", base + std::wstring(246 - base.size(), L'w'), true},
      {"path of 260", base + std::wstring(247 - base.size(), L'w'), false},
      {"directory of 259", base + std::wstring(259 - base.size(), L'w'), false},
      {"directory of 260: size needed", base + std::wstring(260 - base.size(), L'w'), false},
      {"unreadable", std::nullopt, false},
  };
  const DWORD self = SelfNeverOpened();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reportedWindowsDir = row.windowsDir;
    const std::wstring modulePath = row.windowsDir.value_or(L"") + L"\\explorer.exe";
    afterModule32First = [&](MODULEENTRY32W& entry) {
      if (entry.th32ProcessID == self && modulePath.size() < MAX_PATH) wcscpy_s(entry.szExePath, modulePath.c_str());
    };
    enumWindowsParams.clear();
    snapshots.clear();
    windowsDirSizes.clear();
    debugMessages.clear();
    opens.clear();
    EXPECT_EQ(RunRestart(), 0u);
    EXPECT_EQ(windowsDirSizes, (std::vector<UINT>{260}));
    const auto moduleSnapshots =
        std::count_if(snapshots.begin(), snapshots.end(), [](const auto& s) { return s.first == TH32CS_SNAPMODULE; });
    if (row.formed) {
      EXPECT_GT(moduleSnapshots, 0);
      EXPECT_EQ(enumWindowsParams, (std::vector<LPARAM>{static_cast<LPARAM>(self)}));
    } else {
      EXPECT_EQ(moduleSnapshots, 0);
      EXPECT_TRUE(opens.empty());  // no process is opened without a path to compare
      EXPECT_TRUE(enumWindowsParams.empty());
    }
    // Either way the shutdown ran, so the relaunch was asked for.
    EXPECT_EQ(debugMessages, (std::vector<std::wstring>{L"nsRE::StartExplorer"}));
  }
}

TEST_F(ShellShutdown, RealShellUnderADirectoryNameInOtherLetterCaseIsShutDown) {
  StandIn shell(shellPath, L"", tree.path() / L"shell.log");
  std::wstring upper = windowsDir.wstring();
  for (wchar_t& c : upper) c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  ASSERT_NE(upper, windowsDir.wstring());
  reportedWindowsDir = upper;
  EndsAfterCloseRequest(shell);

  EXPECT_EQ(RunRestart(), 0u);

  EXPECT_EQ(enumWindowsParams, (std::vector<LPARAM>{static_cast<LPARAM>(shell.pid())}));
  ASSERT_TRUE(shell.WaitForExit(kExitWaitMs));
  EXPECT_EQ(LinesStartingWith(shell.Log(), "exit"), (std::vector<std::string>{"exit window WM_ENDSESSION"}));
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

}  // namespace

namespace {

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

// A module snapshot that fails with ERROR_BAD_LENGTH (the process is loading or unloading
// modules) is retried at once, up to five attempts in all; any other error, or a fifth
// failure, leaves the process unselected.
TEST_F(ShellShutdown, ModuleSnapshotIsRetriedWhileItReportsBadLength) {
  struct Row {
    const char* label;
    int failures;
    DWORD error;
    size_t attempts;
    bool selected;
  };
  const Row rows[] = {{"ERROR_BAD_LENGTH once", 1, ERROR_BAD_LENGTH, 2, true},
                      {"ERROR_BAD_LENGTH four times", 4, ERROR_BAD_LENGTH, 5, true},
                      {"ERROR_BAD_LENGTH five times", 5, ERROR_BAD_LENGTH, 5, false},
                      {"ERROR_BAD_LENGTH six times", 6, ERROR_BAD_LENGTH, 5, false},
                      {"ERROR_ACCESS_DENIED once", 1, ERROR_ACCESS_DENIED, 1, false},
                      {"ERROR_PARTIAL_COPY once", 1, ERROR_PARTIAL_COPY, 1, false}};
  const DWORD self = SelfNeverOpened();
  reportedWindowsDir = L"C:\\QmTest\\Windows";
  afterModule32First = [&](MODULEENTRY32W& entry) {
    if (entry.th32ProcessID == self) wcscpy_s(entry.szExePath, L"C:\\QmTest\\Windows\\explorer.exe");
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The first row.failures module snapshots of this process fail so.
    int failed = 0;
    seam.Fail<imp::CreateToolhelp32Snapshot>(
        [&](DWORD flags, DWORD pid) { return flags == TH32CS_SNAPMODULE && pid == self && failed++ < row.failures; },
        INVALID_HANDLE_VALUE, row.error);
    snapshots.clear();
    enumWindowsParams.clear();
    EXPECT_EQ(RunRestart(), 0u);
    const auto attempts =
        std::count(snapshots.begin(), snapshots.end(), std::pair<DWORD, DWORD>{TH32CS_SNAPMODULE, self});
    EXPECT_EQ(static_cast<size_t>(attempts), row.attempts);
    EXPECT_EQ(enumWindowsParams.size(), row.selected ? 1u : 0u);
    seam.StopFailing<imp::CreateToolhelp32Snapshot>();
  }
}

}  // namespace
