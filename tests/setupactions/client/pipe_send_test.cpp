// The command pipe send, driven through StopClient (one send to the restore agent when the
// client does not run) and StartClient (one send to the client's cache pipe), against real
// named pipes served by threads of this test program.
#include <gtest/gtest.h>

#include <thread>

#include "client_fixtures.h"

namespace {

using namespace qmtest::client;
using qmtest::FakeInstaller;

constexpr DWORD kSqosIdentification = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;  // 0x00110000
constexpr DWORD kOpenFlags = kSqosIdentification | FILE_FLAG_OVERLAPPED;                // 0x40110000
constexpr DWORD kWriteLimitMs = 1000;
constexpr DWORD kServerTimeoutMs = 5000;
constexpr DWORD kHeldForMs = 200;  // well inside the send's one-second wait

class PipeSend : public ClientActionTest {
 protected:
  // Without the client mutex StopClient sends once, to the restore agent; a result of 1 shows as
  // the 2000 ms pause after it.
  void StopWithoutClient() { ASSERT_EQ(dll.Export<Action>("StopClient")(0), 0u); }
  bool SendGaveOne() const { return calls.sleeps == std::vector<DWORD>{2000}; }
  // Plays the busy-pipe waits: each one that `fails` picks fails at the seam (the wait timed out);
  // every other reports the pipe free.
  void PlayWaits(std::function<bool()> fails) {
    seam.Fail<imp::WaitNamedPipeW>([fails](LPCWSTR, DWORD) { return fails(); }, FALSE, ERROR_SEM_TIMEOUT);
    seam.Answer<imp::WaitNamedPipeW>([](LPCWSTR, DWORD) { return TRUE; });
  }
};

TEST_F(PipeSend, BothCommandsArriveAsTheThirteenBytesOfTheTable) {
  struct Row {
    const char* label;
    const char* hex;
    const std::vector<std::uint8_t>* bytes;
  };
  const Row rows[] = {{"StopCommand 20000", "0C 00 00 00 20 4E 00 00 00 00 00 00 00", &kStopBytes},
                      {"StartCommand 20076", "0C 00 00 00 6C 4E 00 00 00 00 00 00 00", &kStartBytes}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(qmstandin::HexBytes(*row.bytes), row.hex);
  }

  {
    qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
    ASSERT_TRUE(restore.ok());
    StopWithoutClient();
    ASSERT_TRUE(restore.WaitForConnections(1, kServerTimeoutMs));
    ASSERT_EQ(restore.connections().size(), 1u);
    EXPECT_EQ(qmstandin::HexBytes(restore.connections()[0].bytes), rows[0].hex);
  }
  {
    ClientMutex client;
    ProductRegistry::SetUser(L"alice", L"QuillmereCache-alice");
    qmstandin::CommandPipeServer cache({std::wstring(kPipePrefix) + L"QuillmereCache-alice"});
    ASSERT_TRUE(cache.ok());
    installer.properties[L"CustomActionData"] = L"NO";
    ASSERT_EQ(dll.Export<Action>("StartClient")(FakeInstaller::kHandle), 0u);
    ASSERT_TRUE(cache.WaitForConnections(1, kServerTimeoutMs));
    ASSERT_EQ(cache.connections().size(), 1u);
    EXPECT_EQ(qmstandin::HexBytes(cache.connections()[0].bytes), rows[1].hex);
  }
  // One overlapped write of exactly 13 bytes each: no count (it is the overlapped result's), a
  // zeroed OVERLAPPED whose event is a fresh unnamed manual-reset one, not yet signalled.
  ASSERT_EQ(calls.writes.size(), 2u);
  ASSERT_EQ(calls.eventCreates.size(), 2u);
  for (size_t i = 0; i < calls.writes.size(); ++i) {
    const auto& write = calls.writes[i];
    EXPECT_EQ(write.toWrite, 13u);
    EXPECT_TRUE(write.countNull);
    ASSERT_NE(write.overlapped, nullptr);
    EXPECT_TRUE(write.overlappedZeroed);
    EXPECT_EQ(write.overlappedEvent, calls.eventCreates[i].result);
    EXPECT_TRUE(calls.eventCreates[i].securityNull);
    EXPECT_EQ(calls.eventCreates[i].manualReset, TRUE);
    EXPECT_EQ(calls.eventCreates[i].initialState, FALSE);
    EXPECT_TRUE(calls.eventCreates[i].nameNull);
  }
  EXPECT_EQ(calls.writes[0].bytes, kStopBytes);
  EXPECT_EQ(calls.writes[1].bytes, kStartBytes);
  calls.ExpectEverythingClosed();
}

TEST_F(PipeSend, OpensForIdentificationOnlyThenMessageModeWriteAndClose) {
  qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
  ASSERT_TRUE(restore.ok());
  StopWithoutClient();
  ASSERT_EQ(calls.fileOpens.size(), 1u);
  const auto& open = calls.fileOpens[0];
  EXPECT_EQ(open.name, kRestoreAgentPipe);
  EXPECT_EQ(open.access, 0xC0000000u);
  EXPECT_EQ(open.share, 0u);
  EXPECT_TRUE(open.securityNull);
  EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(open.flags, kOpenFlags);
  EXPECT_EQ(open.flags, 0x40110000u);
  EXPECT_TRUE(open.templateNull);
  ASSERT_NE(open.result, INVALID_HANDLE_VALUE);

  ASSERT_EQ(calls.modeChanges.size(), 1u);
  EXPECT_EQ(calls.modeChanges[0].pipe, open.result);
  EXPECT_EQ(calls.modeChanges[0].mode, std::optional<DWORD>(PIPE_READMODE_MESSAGE));
  EXPECT_EQ(calls.modeChanges[0].mode, std::optional<DWORD>(2));
  EXPECT_TRUE(calls.modeChanges[0].collectCountNull);
  EXPECT_TRUE(calls.modeChanges[0].collectTimeoutNull);
  ASSERT_EQ(calls.writes.size(), 1u);
  EXPECT_EQ(calls.writes[0].file, open.result);
  // The write completes at once: no wait, no cancel. Its event goes first, then the pipe.
  ASSERT_EQ(calls.eventCreates.size(), 1u);
  EXPECT_EQ(calls.closedHandles, (std::vector<HANDLE>{calls.eventCreates[0].result, open.result}));
  EXPECT_EQ(calls.OrderOf({"CreateFileW", "WaitNamedPipeW", "SetNamedPipeHandleState", "CreateEventW", "WriteFile",
                           "WaitForSingleObject", "CancelIoEx", "GetOverlappedResult", "CloseHandle", "Sleep"}),
            (std::vector<std::string>{"CreateFileW", "SetNamedPipeHandleState", "CreateEventW", "WriteFile",
                                      "CloseHandle", "CloseHandle", "Sleep"}));
  EXPECT_TRUE(SendGaveOne());
  ASSERT_TRUE(restore.WaitForConnections(1, kServerTimeoutMs));
  EXPECT_EQ(restore.connections()[0].bytes, kStopBytes);
}

TEST_F(PipeSend, AnOpenErrorOtherThanBusyEndsTheSendAtOnce) {
  struct Row {
    const char* label;
    std::optional<DWORD> injected;  // none: the real "no server" of an unserved name
    DWORD error;
  };
  const Row rows[] = {{"no server", std::nullopt, ERROR_FILE_NOT_FOUND},
                      {"access denied", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
                      {"bad path", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
                      {"pipe not available", ERROR_NO_DATA, ERROR_NO_DATA}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    calls.fileOpens.clear();
    calls.sleeps.clear();
    seam.StopFailing<imp::CreateFileW>();
    if (row.injected) seam.Fail<imp::CreateFileW>(qmtest::kEveryCall, INVALID_HANDLE_VALUE, *row.injected);
    StopWithoutClient();
    ASSERT_EQ(calls.fileOpens.size(), 1u);
    EXPECT_EQ(calls.fileOpens[0].error, row.error);
    EXPECT_TRUE(calls.pipeWaits.empty());
    EXPECT_TRUE(calls.modeChanges.empty());
    EXPECT_TRUE(calls.writes.empty());
    EXPECT_TRUE(calls.sleeps.empty()) << "the send gave 0";
  }
  calls.ExpectEverythingClosed();
}

TEST_F(PipeSend, ABusyPipeIsOpenedElevenTimesWithElevenFailedWaitsOfOneSecond) {
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  StopWithoutClient();
  ASSERT_EQ(calls.fileOpens.size(), 11u);
  for (const auto& open : calls.fileOpens) EXPECT_EQ(open.error, static_cast<DWORD>(ERROR_PIPE_BUSY));
  ASSERT_EQ(calls.pipeWaits.size(), 11u);
  for (const auto& wait : calls.pipeWaits) {
    EXPECT_EQ(wait.name, kRestoreAgentPipe);
    EXPECT_EQ(wait.timeout, 1000u);
  }
  // Open, wait, open, wait ... and no open after the eleventh failed wait.
  std::vector<std::string> expected;
  for (int i = 0; i < 11; ++i) {
    expected.push_back("CreateFileW");
    expected.push_back("WaitNamedPipeW");
  }
  EXPECT_EQ(calls.OrderOf({"CreateFileW", "WaitNamedPipeW", "WriteFile", "Sleep"}), expected);
  EXPECT_TRUE(calls.sleeps.empty());
  calls.ExpectEverythingClosed();
}

TEST_F(PipeSend, WaitsThatSucceedAreNotCountedAsFailedButElevenEndTheSend) {
  struct Row {
    const char* label;
    int succeedingWaits;  // the first waits report the pipe free, yet the next open finds it busy
  };
  // Up to ten of them leave the send its eleven failed waits; the eleventh ends it on its own,
  // at the open after it (a squatter that frees and retakes its instance is no longer followed
  // for ever).
  const Row rows[] = {{"none", 0}, {"one", 1}, {"three", 3}, {"ten", 10}, {"eleven", 11}, {"twelve", 12}};
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    calls.fileOpens.clear();
    calls.pipeWaits.clear();
    int waits = 0;
    PlayWaits([&] { return ++waits > row.succeedingWaits; });
    StopWithoutClient();
    const bool endedBySucceededWaits = row.succeedingWaits >= 11;
    const size_t waitsMade = endedBySucceededWaits ? 11 : static_cast<size_t>(row.succeedingWaits) + 11;
    EXPECT_EQ(calls.pipeWaits.size(), waitsMade);
    EXPECT_EQ(calls.fileOpens.size(), endedBySucceededWaits ? 12u : waitsMade);
    for (const auto& open : calls.fileOpens) EXPECT_EQ(open.error, static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_TRUE(calls.sleeps.empty());
  }
}

TEST_F(PipeSend, ABusyPipeThatFreesUpDuringAWaitTakesTheMessage) {
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  int waits = 0;
  PlayWaits([&] { return ++waits < 3; });
  seam.Answer<imp::WaitNamedPipeW>([&](LPCWSTR, DWORD) { return busy.Free() ? TRUE : FALSE; });
  StopWithoutClient();
  EXPECT_EQ(calls.pipeWaits.size(), 3u);
  ASSERT_EQ(calls.fileOpens.size(), 4u);
  EXPECT_NE(calls.fileOpens[3].result, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SendGaveOne());
  // The held connection brought nothing; ours brought the message.
  ASSERT_TRUE(busy.server().WaitForConnections(2, kServerTimeoutMs));
  EXPECT_TRUE(busy.server().connections()[0].bytes.empty());
  EXPECT_EQ(busy.server().connections()[1].bytes, kStopBytes);
  calls.ExpectEverythingClosed();
}

// The platform's own wait, as long as the send asks for, also under virtual time (as the leak
// loops run): a pipe held for a fifth of a second is waited for and then takes the message. A
// passed-through wait that virtual time still shortened would time out eleven times within that
// fifth and end the send.
TEST_F(PipeSend, APipeHeldForLessThanTheWaitTakesTheMessageOnThePlatformsOwnWait) {
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  seam.UseVirtualTime();
  seam.PassThrough<imp::WaitNamedPipeW>();
  bool freed = false;
  std::thread holder([&] {
    ::Sleep(kHeldForMs);
    freed = busy.Free();
  });
  StopWithoutClient();
  holder.join();
  EXPECT_TRUE(freed);
  EXPECT_TRUE(SendGaveOne()) << calls.pipeWaits.size() << " waits";
  ASSERT_TRUE(busy.server().WaitForConnections(2, kServerTimeoutMs));
  EXPECT_EQ(busy.server().connections()[1].bytes, kStopBytes);
  calls.ExpectEverythingClosed();
}

TEST_F(PipeSend, AServerThatHangsUpWithoutReadingStillMakesTheSendSucceed) {
  qmstandin::CommandPipeServer rude({kRestoreAgentPipe, 1, PIPE_UNLIMITED_INSTANCES, false});
  ASSERT_TRUE(rude.ok());
  // The server has hung up before the installer's side changes the mode and writes.
  calls.beforeModeChange = [&] { ASSERT_TRUE(rude.WaitForConnections(1, kServerTimeoutMs)); };
  StopWithoutClient();
  ASSERT_EQ(calls.writes.size(), 1u);
  EXPECT_EQ(calls.writes[0].bytes, kStopBytes);
  EXPECT_TRUE(SendGaveOne());
  EXPECT_TRUE(rude.connections()[0].bytes.empty());
  calls.ExpectEverythingClosed();
}

TEST_F(PipeSend, AFailedModeChangeOrWriteIsNotLookedAt) {
  struct Row {
    const char* label;
    bool failMode, failWrite;
    bool arrives;
  };
  const Row rows[] = {{"mode change fails", true, false, true}, {"write fails", false, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
    ASSERT_TRUE(restore.ok());
    calls.sleeps.clear();
    calls.writes.clear();
    seam.StopFailing();
    if (row.failMode) seam.Fail<imp::SetNamedPipeHandleState>(qmtest::kEveryCall, FALSE, ERROR_INVALID_PARAMETER);
    if (row.failWrite) seam.Fail<imp::WriteFile>(qmtest::kEveryCall);
    StopWithoutClient();
    EXPECT_EQ(calls.writes.size(), 1u) << "written once, not repeated";
    EXPECT_TRUE(SendGaveOne());
    ASSERT_TRUE(restore.WaitForConnections(1, kServerTimeoutMs));
    EXPECT_EQ(restore.connections()[0].bytes, row.arrives ? kStopBytes : std::vector<std::uint8_t>{});
  }
  calls.ExpectEverythingClosed();
}

}  // namespace

namespace {

// A successful wait between failed ones neither counts nor restarts the count: the eleventh
// failed wait of the send ends it, wherever the successful ones fell.
TEST_F(PipeSend, TheFailedWaitCountIsNeverReset) {
  struct Row {
    const char* label;
    const char* waits;  // F: the wait fails, S: it reports the pipe free (which stays busy)
    std::size_t waitsAndOpens;
  };
  const Row rows[] = {{"one success after five failures", "FFFFFSFFFFFF", 12},
                      {"alternating", "FSFSFSFSFSFSFSFSFSFSF", 21},
                      {"successes after the eleventh failure are never reached", "FFFFFFFFFFFSSS", 11}};
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    calls.Clear();
    const std::string pattern = row.waits;
    std::size_t waits = 0;
    PlayWaits([&] {
      const bool succeeds = waits < pattern.size() && pattern[waits] == 'S';
      ++waits;
      return !succeeds;
    });
    StopWithoutClient();
    EXPECT_EQ(calls.pipeWaits.size(), row.waitsAndOpens);
    EXPECT_EQ(calls.fileOpens.size(), row.waitsAndOpens) << "no open after the eleventh failed wait";
    EXPECT_TRUE(calls.sleeps.empty());
    calls.ExpectEverythingClosed();
  }
}

// After a wait the next open decides afresh: any error but busy ends the send with 0.
TEST_F(PipeSend, AnOpenErrorAfterAWaitEndsTheSend) {
  struct Row {
    const char* label;
    BOOL waitResult;
    DWORD nextOpenError;
  };
  const Row rows[] = {{"server gone after a failed wait", FALSE, ERROR_FILE_NOT_FOUND},
                      {"server gone after a successful wait", TRUE, ERROR_FILE_NOT_FOUND},
                      {"access denied after a successful wait", TRUE, ERROR_ACCESS_DENIED}};
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    calls.Clear();
    PlayWaits([&] { return !row.waitResult; });
    // The first open finds the pipe busy; the one after the wait fails so.
    seam.Fail<imp::CreateFileW>(2, INVALID_HANDLE_VALUE, row.nextOpenError);
    StopWithoutClient();
    ASSERT_EQ(calls.fileOpens.size(), 2u);
    EXPECT_EQ(calls.fileOpens[0].error, static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_EQ(calls.fileOpens[1].error, row.nextOpenError);
    EXPECT_EQ(calls.pipeWaits.size(), 1u);
    EXPECT_TRUE(calls.writes.empty());
    EXPECT_TRUE(calls.sleeps.empty()) << "the send gave 0";
    calls.ExpectEverythingClosed();
  }
  seam.StopFailing();
}

}  // namespace

namespace {

// A write the server does not take (the platform answers "pending", played here) is given 1000 ms
// on its own event, then cancelled and waited for, so that nothing touches the message after the
// send; the send's result stays 1. Writes that end at once take no wait.
TEST_F(PipeSend, AWriteIsGivenOneSecondThenCancelledAndWaitedFor) {
  struct Row {
    const char* label;
    BOOL written;
    DWORD error;                  // with a write that returned FALSE
    std::optional<DWORD> waited;  // the wait's answer, when a wait is made
    bool cancelled;
  };
  const Row rows[] = {{"completes at once", TRUE, ERROR_SUCCESS, std::nullopt, false},
                      {"fails at once", FALSE, ERROR_NO_DATA, std::nullopt, false},
                      {"pending, taken in time", FALSE, ERROR_IO_PENDING, WAIT_OBJECT_0, false},
                      {"pending past the limit", FALSE, ERROR_IO_PENDING, WAIT_TIMEOUT, true},
                      {"pending, the wait fails", FALSE, ERROR_IO_PENDING, WAIT_FAILED, true}};
  qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
  ASSERT_TRUE(restore.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(restore.WaitUntilReady(kServerTimeoutMs));
    calls.Clear();
    // A write that fails at once fails at the seam; the others are played, as the platform
    // cannot be made to leave a write pending.
    seam.StopFailing<imp::WriteFile>();
    if (!row.written && row.error != ERROR_IO_PENDING) seam.Fail<imp::WriteFile>(qmtest::kEveryCall, FALSE, row.error);
    calls.onWrite = [&](LPOVERLAPPED) {
      SetLastError(row.error);
      return row.written;
    };
    calls.onObjectWait = [&](HANDLE, DWORD) { return row.waited; };
    calls.fakeCompletion = true;
    StopWithoutClient();
    EXPECT_TRUE(SendGaveOne());
    ASSERT_EQ(calls.writes.size(), 1u);
    ASSERT_EQ(calls.eventCreates.size(), 1u);
    const HANDLE event = calls.eventCreates[0].result;
    const HANDLE pipe = calls.fileOpens.back().result;
    if (row.waited) {
      ASSERT_EQ(calls.objectWaits.size(), 1u);
      EXPECT_EQ(calls.objectWaits[0].handle, event);
      EXPECT_EQ(calls.objectWaits[0].timeout, kWriteLimitMs);
    } else {
      EXPECT_TRUE(calls.objectWaits.empty());
    }
    if (row.cancelled) {
      ASSERT_EQ(calls.cancels.size(), 1u);
      EXPECT_EQ(calls.cancels[0].file, pipe);
      EXPECT_EQ(calls.cancels[0].overlapped, calls.writes[0].overlapped);
      ASSERT_EQ(calls.overlappedResults.size(), 1u);
      EXPECT_EQ(calls.overlappedResults[0].file, pipe);
      EXPECT_EQ(calls.overlappedResults[0].overlapped, calls.writes[0].overlapped);
      EXPECT_FALSE(calls.overlappedResults[0].countNull);
      EXPECT_EQ(calls.overlappedResults[0].wait, TRUE);
      // Waited for before the event or the pipe goes.
      EXPECT_EQ(calls.OrderOf({"WriteFile", "WaitForSingleObject", "CancelIoEx", "GetOverlappedResult", "CloseHandle"}),
                (std::vector<std::string>{"WriteFile", "WaitForSingleObject", "CancelIoEx", "GetOverlappedResult",
                                          "CloseHandle", "CloseHandle"}));
    } else {
      EXPECT_TRUE(calls.cancels.empty());
      EXPECT_TRUE(calls.overlappedResults.empty());
    }
    EXPECT_EQ(calls.closedHandles, (std::vector<HANDLE>{event, pipe}));
    calls.ExpectEverythingClosed();
  }
}

// A real squatter that accepts and never reads, with buffers of zero bytes: the write cannot be
// taken, and the send still ends (the limit's wait answered at once here), its write cancelled
// by the platform and waited for.
TEST_F(PipeSend, ASquatterThatNeverReadsCannotHoldTheSend) {
  RoguePipeServer squatter(kRestoreAgentPipe, L"never-read");
  ASSERT_TRUE(squatter.ready());
  StopWithoutClient();
  EXPECT_TRUE(SendGaveOne());
  ASSERT_EQ(calls.writes.size(), 1u);
  ASSERT_EQ(calls.eventCreates.size(), 1u);
  if (calls.writes[0].result == FALSE && calls.writes[0].error == ERROR_IO_PENDING) {
    ASSERT_EQ(calls.objectWaits.size(), 1u);
    EXPECT_EQ(calls.objectWaits[0].timeout, kWriteLimitMs);
    EXPECT_EQ(calls.cancels.size(), 1u);
    EXPECT_EQ(calls.overlappedResults.size(), 1u);
  } else {
    ADD_FAILURE() << "the platform took the write (result " << calls.writes[0].result << ", error "
                  << calls.writes[0].error << "): the squatter does not show the hang here";
  }
  calls.ExpectEverythingClosed();
}

// A real squatter that frees its only instance and retakes it at once, in a loop: whichever way
// each race goes, the send ends after at most eleven failed waits and eleven that were answered
// "free" by a pipe the next open found busy.
TEST_F(PipeSend, ASquatterThatFreesAndRetakesItsInstanceCannotKeepTheSendGoing) {
  RoguePipeServer squatter(kRestoreAgentPipe, L"retake");
  ASSERT_TRUE(squatter.ready());
  seam.PassThrough<imp::WaitNamedPipeW>();  // the platform's own wait
  StopWithoutClient();
  int failed = 0;
  int freedButBusy = 0;
  for (size_t i = 0; i < calls.pipeWaits.size(); ++i) {
    if (!calls.pipeWaits[i].result) {
      ++failed;
    } else if (i + 1 < calls.fileOpens.size() && calls.fileOpens[i + 1].result == INVALID_HANDLE_VALUE) {
      ++freedButBusy;
    }
  }
  EXPECT_LE(failed, 11);
  EXPECT_LE(freedButBusy, 11);
  EXPECT_LE(calls.pipeWaits.size(), 22u);
  const bool opened = !calls.fileOpens.empty() && calls.fileOpens.back().result != INVALID_HANDLE_VALUE;
  EXPECT_TRUE(opened || failed == 11 || freedButBusy == 11)
      << calls.pipeWaits.size() << " waits, " << failed << " failed, " << freedButBusy << " freed but busy";
  calls.ExpectEverythingClosed();
}

}  // namespace
