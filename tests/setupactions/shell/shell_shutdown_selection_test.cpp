// Which processes the shutdown behind RestartExplorer takes for shells: the process snapshot and
// the list of ids it grows, the shell path made from the Windows directory, the first module's
// path compared with it, and the module snapshot retried; a selection that finds no shell.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "shell_shutdown_fixture.h"

namespace qmtest::shell {
namespace {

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
}  // namespace qmtest::shell
