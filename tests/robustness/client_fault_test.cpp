// The client control under every import failure, against real pipes served by threads of the
// test, the real client mutex and the prefix's registry. Waits run on virtual time.
#include <windows.h>
#include <msi.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client_fixtures.h"
#include "command_pipe_server.h"
#include "fake_installer.h"
#include "fault_runner.h"
#include "import_seam.h"
#include "test_env.h"

namespace {

using qmtest::FakeInstaller;
using Action = UINT(__stdcall*)(MSIHANDLE);

constexpr long long kOk = ERROR_SUCCESS;
constexpr long long kFailure = ERROR_INSTALL_FAILURE;
constexpr wchar_t kUser[] = L"robustuser";
constexpr wchar_t kCacheName[] = L"RobustCache";
constexpr wchar_t kCachePipe[] = L"\\\\.\\pipe\\QMSRVRobustCache";
constexpr wchar_t kExePath[] = L"C:\\QmRobust\\Client\\quillmere.exe";
constexpr INT_PTR kLaunched = 42;  // ShellExecuteW's success is any value above 32
// How long a run waits for a server (a stand-in thread, or the squatter) to listen again.
constexpr DWORD kServerListensMs = 5000;

class RobustSetupactionsClient : public ::testing::Test {
 protected:
  RobustSetupactionsClient() {
    seam.UseVirtualTime();
    // A launch is recorded, never made.
    seam.Answer<qmtest::imp::ShellExecuteW>([this](HWND, LPCWSTR, LPCWSTR file, LPCWSTR, LPCWSTR, INT) {
      launches.push_back(file != nullptr ? file : L"");
      return reinterpret_cast<HINSTANCE>(kLaunched);
    });
    qmtest::client::ProductRegistry::SetUser(kUser, kCacheName);
    qmtest::client::ProductRegistry::SetMachineText(L"ExePath", kExePath);
  }

  std::function<void()> Arrange(const wchar_t* data) {
    return [this, data] {
      installer.properties.clear();
      installer.reads.clear();
      installer.properties[L"CustomActionData"] = data;
    };
  }
  // The same, once each of `served` is ready for the next client: a server thread still busy with
  // the last run's connection would make the next open find the pipe busy, and the runs differ.
  std::function<void()> ArrangeServed(const wchar_t* data, std::vector<const qmstandin::CommandPipeServer*> served) {
    return [this, data, served] {
      Arrange(data)();
      for (const auto* server : served) ASSERT_TRUE(server->WaitUntilReady(kServerListensMs));
    };
  }
  std::function<long long()> Call(const char* action) {
    return [this, action] { return static_cast<long long>(dll.Export<Action>(action)(FakeInstaller::kHandle)); };
  }
  // Every message that reached a server is one whole command, or nothing when the write failed.
  static void ExpectOnlyWholeMessages(const qmstandin::CommandPipeServer& server,
                                      const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(server.WaitUntilReady(kServerListensMs)) << qmtest::client::Narrow(server.pipeName());
    for (const auto& connection : server.connections()) {
      EXPECT_TRUE(connection.bytes.empty() || connection.bytes == bytes)
          << qmtest::client::Narrow(connection.pipeName) << ": " << qmstandin::HexBytes(connection.bytes);
    }
  }

  qmtest::client::ProductRegistry registry;
  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  FakeInstaller installer{seam};
  std::vector<std::wstring> launches;
};

const std::map<std::string, long long> kReadFailures = {{"MsiGetPropertyW", kFailure}, {"HeapAlloc#1", kFailure}};

TEST_F(RobustSetupactionsClient, StopClientUnderEveryFailure) {
  qmstandin::CommandPipeServer agent({qmtest::client::kAgentPipe});
  qmstandin::CommandPipeServer restoreAgent({qmtest::client::kRestoreAgentPipe});
  ASSERT_TRUE(agent.ok() && restoreAgent.ok());
  {
    qmtest::client::ClientMutex client;
    qmtest::robust::FaultPath running{"StopClient, client and agents running",
                                      ArrangeServed(L"", {&agent, &restoreAgent}), Call("StopClient"), kOk, kOk};
    running.checkProcessHandles = false;
    qmtest::robust::RunEveryFault(seam, running);
  }
  qmtest::robust::FaultPath agentsOnly{"StopClient, only the agents serve", ArrangeServed(L"", {&restoreAgent}),
                                       Call("StopClient"), kOk, kOk};
  agentsOnly.checkProcessHandles = false;
  qmtest::robust::RunEveryFault(seam, agentsOnly);
  ExpectOnlyWholeMessages(agent, qmtest::client::kStopBytes);
  ExpectOnlyWholeMessages(restoreAgent, qmtest::client::kStopBytes);
}

TEST_F(RobustSetupactionsClient, StopClientWithABusyAgentUnderEveryFailure) {
  qmtest::client::ClientMutex client;
  qmtest::client::BusyPipe agent(qmtest::client::kAgentPipe);
  ASSERT_TRUE(agent.busy());
  qmtest::robust::FaultPath busy{"StopClient, the agent's pipe stays busy", Arrange(L""), Call("StopClient"), kOk, kOk};
  busy.checkProcessHandles = false;
  qmtest::robust::RunEveryFault(seam, busy);
}

// A squatter that never reads: every send's write stays pending, so the limit's wait (virtual
// time: it times out at once), the cancel and the wait for it run, each failing in turn.
TEST_F(RobustSetupactionsClient, StopClientAgainstASquatterThatNeverReadsUnderEveryFailure) {
  qmtest::client::RoguePipeServer squatter(qmtest::client::kRestoreAgentPipe, L"never-read");
  ASSERT_TRUE(squatter.ready());
  // Each run starts once the squatter listens again, so that every run opens the pipe at once.
  auto arrange = [this] {
    Arrange(L"")();
    ASSERT_TRUE(WaitNamedPipeW(qmtest::client::kRestoreAgentPipe, kServerListensMs));
  };
  qmtest::robust::FaultPath pending{"StopClient, the restore agent's pipe never reads", arrange, Call("StopClient"),
                                    kOk, kOk};
  pending.checkProcessHandles = false;
  qmtest::robust::RunEveryFault(seam, pending);
}

TEST_F(RobustSetupactionsClient, StartClientUnderEveryFailure) {
  qmstandin::CommandPipeServer cache({kCachePipe});
  ASSERT_TRUE(cache.ok());
  {
    qmtest::client::ClientMutex client;
    qmtest::robust::FaultPath signal{
        "StartClient, client running", ArrangeServed(L"NO", {&cache}), Call("StartClient"), kOk, kOk, kReadFailures};
    signal.checkProcessHandles = false;
    qmtest::robust::RunEveryFault(seam, signal);
  }
  ExpectOnlyWholeMessages(cache, qmtest::client::kStartBytes);

  launches.clear();
  qmtest::robust::FaultPath launch{
      "StartClient, client not running", Arrange(L"NO"), Call("StartClient"), kOk, kOk, kReadFailures};
  launch.checkProcessHandles = false;
  qmtest::robust::RunEveryFault(seam, launch);
  ASSERT_FALSE(launches.empty());
  for (const auto& file : launches) EXPECT_EQ(file, kExePath);  // never a half-read or other path
}

}  // namespace
