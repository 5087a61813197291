// StopClient: the client mutex opened (never created), the agent stopped and waited for only
// while the client runs, the restore agent stopped every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "client_fixtures.h"
#include "handle_count.h"

namespace {

using namespace qmtest::client;

constexpr DWORD kServerTimeoutMs = 5000;
constexpr DWORD kExitTimeoutMs = 10000;

class ClientStop : public ::testing::Test {
 protected:
  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  ClientCalls calls{seam};
  UINT Stop() { return dll.Export<Action>("StopClient")(0); }
};

TEST_F(ClientStop, OpensTheMutexForSynchronizeOnlyAndNeverCreatesIt) {
  EXPECT_EQ(Stop(), 0u);
  ASSERT_EQ(calls.mutexOpens.size(), 1u);
  ExpectSynchronizeOnlyOpen(calls.mutexOpens[0]);
  EXPECT_EQ(calls.mutexOpens[0].result, nullptr);
  // Still nobody's mutex afterwards.
  HANDLE after = OpenMutexW(SYNCHRONIZE, FALSE, kClientMutexName);
  EXPECT_EQ(after, nullptr);
  if (after != nullptr) CloseHandle(after);
  // Nothing running: one open attempt, at the restore agent, and no wait or pause. The caller's
  // session is read first.
  ASSERT_EQ(calls.fileOpens.size(), 1u);
  EXPECT_EQ(calls.fileOpens[0].name, kRestoreAgentPipe);
  EXPECT_EQ(calls.fileOpens[0].error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(calls.order, (std::vector<std::string>{"ProcessIdToSessionId", "OpenMutexW", "CreateFileW"}));
}

// In session 0 "Local\" is the global namespace, where any logged-on user may create a mutex of
// the client's name; no user's client runs there. In session 0, and when the caller's session
// cannot be read, no client mutex is opened, so the agent gets nothing and nothing is waited
// for, even with such a mutex present and the agent listening; the restore agent is still
// stopped and paused after. Sessions other than 1 exist here only as the seam's answers.
TEST_F(ClientStop, OpensNoClientMutexOutsideAUserSession) {
  struct Row {
    const char* label;
    BOOL read;
    DWORD session;
    bool opensMutex;
  };
  const Row rows[] = {{"session 0", TRUE, 0, false},
                      {"session unreadable (ERROR_INVALID_PARAMETER)", FALSE, 1, false},
                      {"user session 7", TRUE, 7, true}};
  ClientMutex squatted;
  qmstandin::CommandPipeServer agent({kAgentPipe});
  qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
  ASSERT_TRUE(agent.ok() && restore.ok());
  std::size_t restoreStops = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(agent.WaitUntilReady(kServerTimeoutMs));
    ASSERT_TRUE(restore.WaitUntilReady(kServerTimeoutMs));
    calls.Clear();
    seam.StopFailing<imp::ProcessIdToSessionId>();
    if (!row.read) seam.Fail<imp::ProcessIdToSessionId>(qmtest::kEveryCall);
    calls.onSessionOf = [&](DWORD, DWORD* session) {
      *session = row.session;
      return TRUE;
    };
    EXPECT_EQ(Stop(), 0u);
    EXPECT_EQ(calls.sessionQueries, std::vector<DWORD>{GetCurrentProcessId()});
    EXPECT_EQ(calls.mutexOpens.size(), row.opensMutex ? 1u : 0u);
    std::vector<std::wstring> opened;
    for (const auto& open : calls.fileOpens) opened.push_back(open.name);
    const std::vector<std::wstring> expected = row.opensMutex ? std::vector<std::wstring>{kAgentPipe, kRestoreAgentPipe}
                                                              : std::vector<std::wstring>{kRestoreAgentPipe};
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(calls.objectWaits.size(), row.opensMutex ? 1u : 0u);
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>{2000});
    ++restoreStops;
    ASSERT_TRUE(restore.WaitForConnections(restoreStops, kServerTimeoutMs));
    EXPECT_EQ(restore.connections().back().bytes, kStopBytes);
    calls.ExpectEverythingClosed();
  }
  ASSERT_TRUE(agent.WaitUntilReady(kServerTimeoutMs));
  EXPECT_EQ(agent.connections().size(), 1u);  // the user session's stop only
}

// Which sends, waits and pauses follow from the client running and the two agents listening.
TEST_F(ClientStop, WaitsOnlyAfterTheAgentTookTheCommandAndPausesOnlyAfterTheRestoreAgentDid) {
  struct Row {
    const char* label;
    bool clientRuns, agentServes, restoreServes;
  };
  const Row rows[] = {{"nothing", false, false, false},
                      {"restore agent only", false, false, true},
                      {"agent without client", false, true, false},
                      {"client, no agents", true, false, false},
                      {"client and agent", true, true, false},
                      {"client and restore agent", true, false, true},
                      {"everything", true, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    calls.Clear();
    ClientCalls& fresh = calls;
    std::unique_ptr<ClientMutex> client = row.clientRuns ? std::make_unique<ClientMutex>() : nullptr;
    std::unique_ptr<qmstandin::CommandPipeServer> agent, restore;
    if (row.agentServes)
      agent = std::make_unique<qmstandin::CommandPipeServer>(qmstandin::CommandPipeServer::Options{kAgentPipe});
    if (row.restoreServes) {
      restore =
          std::make_unique<qmstandin::CommandPipeServer>(qmstandin::CommandPipeServer::Options{kRestoreAgentPipe});
    }
    EXPECT_EQ(Stop(), 0u);

    std::vector<std::wstring> expectedOpens;
    if (row.clientRuns) expectedOpens.push_back(kAgentPipe);
    expectedOpens.push_back(kRestoreAgentPipe);
    std::vector<std::wstring> opened;
    for (const auto& open : fresh.fileOpens) opened.push_back(open.name);
    EXPECT_EQ(opened, expectedOpens);

    const bool agentStopped = row.clientRuns && row.agentServes;
    ASSERT_EQ(fresh.objectWaits.size(), agentStopped ? 1u : 0u);
    if (agentStopped) {
      EXPECT_EQ(fresh.objectWaits[0].handle, fresh.mutexOpens[0].result);
      EXPECT_EQ(fresh.objectWaits[0].timeout, 60000u);
    }
    EXPECT_EQ(fresh.sleeps, row.restoreServes ? std::vector<DWORD>{2000} : std::vector<DWORD>{});
    if (agent) {
      ASSERT_TRUE(!agentStopped || agent->WaitForConnections(1, kServerTimeoutMs));
      EXPECT_EQ(agent->connections().size(), agentStopped ? 1u : 0u);
    }
    if (restore) {
      ASSERT_TRUE(restore->WaitForConnections(1, kServerTimeoutMs));
      EXPECT_EQ(restore->connections()[0].bytes, kStopBytes);
    }
    // The mutex goes before the restore agent is stopped, whether or not it was waited on.
    std::vector<std::string> expectedOrder = {"OpenMutexW"};
    if (row.clientRuns) {
      expectedOrder.push_back("CreateFileW");
      if (agentStopped) expectedOrder.push_back("WaitForSingleObject");
      expectedOrder.push_back("CloseMutex");
    }
    expectedOrder.push_back("CreateFileW");
    if (row.restoreServes) expectedOrder.push_back("Sleep");
    std::vector<std::string> seen;
    size_t closes = 0;
    bool mutexClosed = false;  // handle values are reused: a later pipe may get the mutex's value
    for (const std::string& name : fresh.order) {
      if (name == "CloseHandle") {
        if (!mutexClosed && fresh.closedHandles[closes] == fresh.mutexOpens[0].result) {
          mutexClosed = true;
          seen.push_back("CloseMutex");
        }
        ++closes;
      } else if (name == "OpenMutexW" || name == "CreateFileW" || name == "WaitForSingleObject" || name == "Sleep") {
        seen.push_back(name);
      }
    }
    EXPECT_EQ(seen, expectedOrder);
    fresh.ExpectEverythingClosed();
  }
}

TEST_F(ClientStop, ABusyAgentPipeMeansNoWaitOnTheClientButTheRestoreAgentIsStillStopped) {
  ClientMutex client;
  BusyPipe agent(kAgentPipe);
  ASSERT_TRUE(agent.busy());
  qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
  EXPECT_EQ(Stop(), 0u);
  EXPECT_EQ(calls.pipeWaits.size(), 11u);
  EXPECT_TRUE(calls.objectWaits.empty());
  EXPECT_EQ(calls.sleeps, std::vector<DWORD>{2000});
  ASSERT_TRUE(restore.WaitForConnections(1, kServerTimeoutMs));
  EXPECT_EQ(restore.connections()[0].bytes, kStopBytes);
  calls.ExpectEverythingClosed();
}

// The real thing: the stand-in client holds the mutex, takes the stop on the agent pipe,
// releases the mutex (which ends the wait long before 60 s) and exits after the restore agent stop.
TEST_F(ClientStop, StopsTheStandInClientAndItsAgents) {
  StandInClient standIn({});
  ASSERT_TRUE(standIn.ready());
  calls.realObjectWait = true;
  EXPECT_EQ(Stop(), 0u);
  ASSERT_EQ(calls.objectWaits.size(), 1u);
  EXPECT_EQ(calls.objectWaits[0].timeout, 60000u);
  EXPECT_TRUE(calls.objectWaits[0].result == WAIT_OBJECT_0 || calls.objectWaits[0].result == WAIT_ABANDONED_0)
      << calls.objectWaits[0].result;
  EXPECT_EQ(calls.sleeps, std::vector<DWORD>{2000});
  ASSERT_TRUE(standIn.WaitForExit(kExitTimeoutMs));
  auto lines = standIn.LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("ready pid=", 0), 0u);
  EXPECT_EQ(lines[1], ReceivedLine(kAgentPipe, kStopBytes));
  EXPECT_EQ(lines[1], "received pipe=\\\\.\\pipe\\QMSRVQuillmereAgent bytes=0C 00 00 00 20 4E 00 00 00 00 00 00 00");
  EXPECT_EQ(lines[2], "mutex released");
  EXPECT_EQ(lines[3], ReceivedLine(kRestoreAgentPipe, kStopBytes));
  EXPECT_EQ(lines[4], "exit");
  calls.ExpectEverythingClosed();
}

// The stand-in's options that the package test may lean on: only a restore agent, or a client
// that ignores the stop (then the installer's wait runs out; here the wait is only recorded).
TEST_F(ClientStop, TheStandInServesOnlyWhatItIsToldAndStaysWhenTold) {
  struct Row {
    const char* label;
    std::vector<std::wstring> options;
    std::vector<std::string> log;  // after the "ready" line
    bool exits;
    size_t objectWaits;
  };
  const Row rows[] = {
      {"restore agent only",
       {L"--no-mutex", L"--no-agent"},
       {ReceivedLine(kRestoreAgentPipe, kStopBytes), "exit"},
       true,
       0},
      {"stays after stop",
       {L"--after-stop", L"stay"},
       {ReceivedLine(kAgentPipe, kStopBytes), ReceivedLine(kRestoreAgentPipe, kStopBytes)},
       false,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    StandInClient standIn(row.options);
    ASSERT_TRUE(standIn.ready());
    calls.Clear();
    EXPECT_EQ(Stop(), 0u);
    EXPECT_EQ(calls.objectWaits.size(), row.objectWaits);
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>{2000});
    EXPECT_EQ(standIn.WaitForExit(row.exits ? kExitTimeoutMs : 0), row.exits);
    auto lines = standIn.WaitForLogLines(1 + row.log.size(), kServerTimeoutMs);
    ASSERT_FALSE(lines.empty());
    // Each pipe logs on its own thread; without the wait in between, either may come first.
    std::vector<std::string> logged(lines.begin() + 1, lines.end()), expected = row.log;
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
    calls.ExpectEverythingClosed();
  }
}

// The import-table records show each handle closed; this checks the process's own count too,
// taken from the system's handle list (qmtest::MeasureOwnHandles), which fails when it cannot count.
TEST_F(ClientStop, LeavesTheProcessHandleCountAsItWas) {
  ClientMutex client;
  qmstandin::CommandPipeServer agent({kAgentPipe});
  qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
  ASSERT_TRUE(agent.WaitUntilReady(kServerTimeoutMs));
  ASSERT_TRUE(restore.WaitUntilReady(kServerTimeoutMs));
  std::size_t before = 0, after = 0;
  ASSERT_TRUE(qmtest::MeasureOwnHandles(before));
  EXPECT_EQ(Stop(), 0u);
  ASSERT_TRUE(agent.WaitForConnections(1, kServerTimeoutMs));
  ASSERT_TRUE(restore.WaitForConnections(1, kServerTimeoutMs));
  ASSERT_TRUE(qmtest::MeasureOwnHandles(after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(calls.fileOpens.size(), 2u);
}

}  // namespace

namespace {

// Each send counts its failed waits from 0: a busy agent pipe that used up eleven waits leaves
// the restore agent's send its own eleven.
TEST_F(ClientStop, EachSendCountsItsOwnFailedWaits) {
  ClientMutex client;
  BusyPipe agent(kAgentPipe);
  BusyPipe restore(kRestoreAgentPipe);
  ASSERT_TRUE(agent.busy());
  ASSERT_TRUE(restore.busy());
  EXPECT_EQ(Stop(), 0u);
  std::vector<std::wstring> expected(11, kAgentPipe);
  expected.insert(expected.end(), 11, kRestoreAgentPipe);
  std::vector<std::wstring> waited, opened;
  for (const auto& wait : calls.pipeWaits) waited.push_back(wait.name);
  for (const auto& open : calls.fileOpens) opened.push_back(open.name);
  EXPECT_EQ(waited, expected);
  EXPECT_EQ(opened, expected);
  EXPECT_TRUE(calls.objectWaits.empty());
  EXPECT_TRUE(calls.sleeps.empty());
  calls.ExpectEverythingClosed();
}

}  // namespace

namespace {

// A wait that acquires the client mutex (the client released it, or ended holding it) leaves it
// owned by the installer's thread, which closing the handle would not change: it is released
// before the handle goes. A wait that timed out or failed owns nothing and releases nothing.
TEST_F(ClientStop, TheMutexThatTheWaitAcquiredIsReleased) {
  struct Row {
    const char* label;
    bool abandon;                 // the client ends holding the mutex
    std::optional<DWORD> played;  // the wait's result played here; none: the real wait
    bool released;
  };
  const Row rows[] = {{"released by the client (WAIT_OBJECT_0)", false, std::nullopt, true},
                      {"abandoned by the client (WAIT_ABANDONED)", true, std::nullopt, true},
                      {"timed out (WAIT_TIMEOUT)", false, WAIT_TIMEOUT, false},
                      {"failed (WAIT_FAILED)", false, WAIT_FAILED, false}};
  qmstandin::CommandPipeServer agent({kAgentPipe});
  ASSERT_TRUE(agent.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(agent.WaitUntilReady(kServerTimeoutMs));
    calls.Clear();
    ClientMutex client;
    if (row.abandon) {
      // A thread that takes the mutex and ends without releasing it abandons it.
      std::thread owner([&] { ASSERT_EQ(WaitForSingleObject(client.get(), 0), WAIT_OBJECT_0); });
      owner.join();
    }
    calls.realObjectWait = !row.played;
    calls.onObjectWait = [&](HANDLE, DWORD) { return row.played; };
    EXPECT_EQ(Stop(), 0u);
    ASSERT_EQ(calls.objectWaits.size(), 1u);
    const HANDLE mutex = calls.mutexOpens[0].result;
    if (!row.played) {
      EXPECT_EQ(calls.objectWaits[0].result, row.abandon ? WAIT_ABANDONED : WAIT_OBJECT_0);
    }
    EXPECT_EQ(calls.mutexReleases, row.released ? std::vector<HANDLE>{mutex} : std::vector<HANDLE>{});
    if (row.released) {
      EXPECT_EQ(calls.OrderOf({"WaitForSingleObject", "ReleaseMutex", "CloseHandle"}),
                (std::vector<std::string>{"CloseHandle", "CloseHandle", "WaitForSingleObject", "ReleaseMutex",
                                          "CloseHandle"}))
          << "the agent send's event and pipe, the wait, the release, then the mutex handle";
      EXPECT_EQ(calls.closedHandles.back(), mutex);
    }
    // Nobody owns it now: another thread takes it at once.
    DWORD taken = WAIT_FAILED;
    std::thread other([&] {
      taken = WaitForSingleObject(client.get(), 0);
      if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) ReleaseMutex(client.get());
    });
    other.join();
    EXPECT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) << taken;
    calls.ExpectEverythingClosed();
  }
}

}  // namespace
