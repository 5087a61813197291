// The command pipe send, driven through StopClient (one send to the restore agent when the
// client does not run) and StartClient (one send to the client's cache pipe), against real
// named pipes served by threads of this test program.
#include <gtest/gtest.h>

#include "client_fixtures.h"

namespace {

using namespace clienttest;
using qmtest::FakeInstaller;

constexpr DWORD kSqosIdentification = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;  // 0x00110000
constexpr DWORD kServerTimeoutMs = 5000;

class PipeSend : public ClientActionTest {
 protected:
  // Without the client mutex StopClient sends once, to the restore agent; a result of 1 shows as
  // the 2000 ms pause after it.
  void StopWithoutClient() { ASSERT_EQ(dll.Export<Action>("StopClient")(0), 0u); }
  bool SendGaveOne() const { return calls.sleeps == std::vector<DWORD>{2000}; }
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
    EXPECT_EQ(qmstandin::HexBytes(*row.bytes), row.hex) << row.label;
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
  // One write of exactly 13 bytes each, count preset to 0, no overlapped structure.
  ASSERT_EQ(calls.writes.size(), 2u);
  for (const auto& write : calls.writes) {
    EXPECT_EQ(write.toWrite, 13u);
    EXPECT_EQ(write.countOnEntry, std::optional<DWORD>(0));
    EXPECT_TRUE(write.overlappedNull);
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
  EXPECT_EQ(open.flags, kSqosIdentification);
  EXPECT_EQ(open.flags, 0x00110000u);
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
  EXPECT_EQ(calls.closedHandles, std::vector<HANDLE>{open.result});
  EXPECT_EQ(calls.OrderOf({"CreateFileW", "WaitNamedPipeW", "SetNamedPipeHandleState", "WriteFile", "CloseHandle",
                           "Sleep"}),
            (std::vector<std::string>{"CreateFileW", "SetNamedPipeHandleState", "WriteFile", "CloseHandle", "Sleep"}));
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
    calls.fileOpens.clear();
    calls.sleeps.clear();
    calls.failOpenWith = row.injected;
    StopWithoutClient();
    ASSERT_EQ(calls.fileOpens.size(), 1u) << row.label;
    EXPECT_EQ(calls.fileOpens[0].error, row.error) << row.label;
    EXPECT_TRUE(calls.pipeWaits.empty()) << row.label;
    EXPECT_TRUE(calls.modeChanges.empty()) << row.label;
    EXPECT_TRUE(calls.writes.empty()) << row.label;
    EXPECT_TRUE(calls.sleeps.empty()) << row.label << ": the send gave 0";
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

TEST_F(PipeSend, WaitsThatSucceedAreNotCounted) {
  struct Row {
    const char* label;
    int succeedingWaits;  // the first waits report the pipe free, yet the next open finds it busy
  };
  const Row rows[] = {{"none", 0}, {"one", 1}, {"three", 3}, {"twelve", 12}};
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  for (const Row& row : rows) {
    calls.fileOpens.clear();
    calls.pipeWaits.clear();
    int waits = 0;
    calls.onWaitNamedPipe = [&](LPCWSTR, DWORD) {
      if (++waits <= row.succeedingWaits) return TRUE;
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    };
    StopWithoutClient();
    const size_t total = static_cast<size_t>(row.succeedingWaits) + 11;
    EXPECT_EQ(calls.pipeWaits.size(), total) << row.label;
    EXPECT_EQ(calls.fileOpens.size(), total) << row.label;
    EXPECT_TRUE(calls.sleeps.empty()) << row.label;
  }
}

TEST_F(PipeSend, ABusyPipeThatFreesUpDuringAWaitTakesTheMessage) {
  BusyPipe busy(kRestoreAgentPipe);
  ASSERT_TRUE(busy.busy());
  int waits = 0;
  calls.onWaitNamedPipe = [&](LPCWSTR, DWORD) {
    if (++waits < 3) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    return busy.Free() ? TRUE : FALSE;
  };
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
    qmstandin::CommandPipeServer restore({kRestoreAgentPipe});
    ASSERT_TRUE(restore.ok()) << row.label;
    calls.sleeps.clear();
    calls.writes.clear();
    calls.failModeChange = row.failMode;
    calls.failWrite = row.failWrite;
    StopWithoutClient();
    EXPECT_EQ(calls.writes.size(), 1u) << row.label << ": written once, not repeated";
    EXPECT_TRUE(SendGaveOne()) << row.label;
    ASSERT_TRUE(restore.WaitForConnections(1, kServerTimeoutMs)) << row.label;
    EXPECT_EQ(restore.connections()[0].bytes, row.arrives ? kStopBytes : std::vector<std::uint8_t>{}) << row.label;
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
    calls.Clear();
    const std::string pattern = row.waits;
    std::size_t waits = 0;
    calls.onWaitNamedPipe = [&](LPCWSTR, DWORD) {
      const bool succeeds = waits < pattern.size() && pattern[waits] == 'S';
      ++waits;
      if (succeeds) return TRUE;
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    };
    StopWithoutClient();
    EXPECT_EQ(calls.pipeWaits.size(), row.waitsAndOpens) << row.label;
    EXPECT_EQ(calls.fileOpens.size(), row.waitsAndOpens) << row.label << ": no open after the eleventh failed wait";
    EXPECT_TRUE(calls.sleeps.empty()) << row.label;
    calls.ExpectEverythingClosed(row.label);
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
    calls.Clear();
    calls.failOpenWith.reset();
    calls.onWaitNamedPipe = [&](LPCWSTR, DWORD) {
      calls.failOpenWith = row.nextOpenError;
      if (!row.waitResult) SetLastError(ERROR_SEM_TIMEOUT);
      return row.waitResult;
    };
    StopWithoutClient();
    ASSERT_EQ(calls.fileOpens.size(), 2u) << row.label;
    EXPECT_EQ(calls.fileOpens[0].error, static_cast<DWORD>(ERROR_PIPE_BUSY)) << row.label;
    EXPECT_EQ(calls.fileOpens[1].error, row.nextOpenError) << row.label;
    EXPECT_EQ(calls.pipeWaits.size(), 1u) << row.label;
    EXPECT_TRUE(calls.writes.empty()) << row.label;
    EXPECT_TRUE(calls.sleeps.empty()) << row.label << ": the send gave 0";
    calls.ExpectEverythingClosed(row.label);
  }
  calls.failOpenWith.reset();
}

}  // namespace
