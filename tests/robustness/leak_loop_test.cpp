// Ten thousand runs of each export of setupactions.dll against the stand-ins: nothing grows.
#include <windows.h>
#include <msi.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client_fixtures.h"
#include "command_pipe_server.h"
#include "driver_fixture.h"
#include "fake_installer.h"
#include "leak_loop.h"
#include "scripted_shell.h"
#include "shell_fixture.h"
#include "test_env.h"
#include "win_owners.h"

namespace {

constexpr DWORD kServersIdleMs = 10000;

using qmtest::FakeInstaller;
using Action = UINT(__stdcall*)(MSIHANDLE);

constexpr INT_PTR kLaunched = 42;
constexpr wchar_t kExePath[] = L"C:\\QmRobust\\Client\\quillmere.exe";
// The stand-in without its call log: the loop measures the action, not the stand-in's file.
constexpr char kCurrentQuiet[] =
    "log=0\nmodule1.installed=1\nmodule1.high=0x00030002\nmodule1.low=0x0077012C\n"
    "module2.installed=1\nmodule2.high=0x00030002\nmodule2.low=0x007500C5\n";

class RobustSetupactionsLeak : public ::testing::Test {
 protected:
  RobustSetupactionsLeak() {
    seam.UseVirtualTime();
    // A launch is counted, never made.
    seam.Answer<qmtest::imp::ShellExecuteW>([this](HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT) {
      ++launches;
      return reinterpret_cast<HINSTANCE>(kLaunched);
    });
    qmtest::driver::record::DeleteReboot();
    qmtest::client::ProductRegistry::SetUser(L"leakuser", L"LeakCache");
    qmtest::client::ProductRegistry::SetMachineText(L"ExePath", kExePath);
    folder.Configure(kCurrentQuiet);
  }
  ~RobustSetupactionsLeak() override { qmtest::driver::record::DeleteReboot(); }

  // Runs `action` kLeakLoopRuns times with `property` = `value`, each run returning `expected`
  // and writing to the debugger output only what its path may (by default nothing); stops at the
  // first run that does not, or that leaks (see RunLeakLoop).
  void Loop(const char* label, const char* action, const wchar_t* property, const std::wstring& value, UINT expected,
            const std::function<void()>& perRun = {}, const qmtest::robust::RoundCheck& settle = {},
            const std::function<bool(const std::vector<std::wstring>&)>& output = {}) {
    SCOPED_TRACE(label);
    const Action run = dll.Export<Action>(action);
    installer.properties[property] = value;
    const qmtest::robust::Growth growth = qmtest::robust::RunLeakLoop(
        seam,
        [&]() -> std::string {
          installer.reads.clear();
          installer.writes.clear();
          if (perRun) perRun();
          const UINT result = run(FakeInstaller::kHandle);
          const std::vector<std::wstring> written = seam.TakeDebugOutput();
          if (result != expected) return "returned " + std::to_string(result);
          if (output ? !output(written) : !written.empty()) {
            return "wrote what its path may not write: \"" + qmtest::Narrow(written.empty() ? L"" : written[0]) + "\"";
          }
          return {};
        },
        settle);
    qmtest::robust::ReportLeakLoop(label, growth, seam);
  }

  qmtest::client::ProductRegistry registry;
  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  FakeInstaller installer{seam};
  qmtest::robust::ScriptedShell world{seam};
  int launches = 0;
  qmtest::ScopedTempDir scratch{L"qmleak"};
  qmtest::driver::InstallFolder folder{scratch.path() / L"app"};
};

TEST_F(RobustSetupactionsLeak, DriverActions) {
  const std::wstring app = folder.root().wstring();
  // The test keeps the vendor library loaded, so each run's load and free only count its
  // reference instead of mapping the file anew (the loops would take minutes otherwise); the
  // seam's tally still pairs every load of the DLL's with its FreeLibrary.
  qm::UniqueLibrary held(LoadLibraryW(folder.LibraryPath().c_str()));
  ASSERT_TRUE(held);
  Loop("InstallDrivers, driver current", "InstallDrivers", L"CustomActionData", app, ERROR_SUCCESS);
  Loop("InstallDriversAsPnP, driver current", "InstallDriversAsPnP", L"CustomActionData", app, ERROR_SUCCESS);
  Loop("TestDrivers, driver current", "TestDrivers", L"APPDIR", app, ERROR_SUCCESS);
  Loop("CheckQuillmereRegistry", "CheckQuillmereRegistry", L"APPDIR", L"", ERROR_SUCCESS);
  held.reset();
  EXPECT_FALSE(folder.IsLoaded()) << "a reference of the DLL's was left on the vendor library";
}

TEST_F(RobustSetupactionsLeak, ClientActions) {
  qmstandin::CommandPipeServer agent({qmtest::client::kAgentPipe});
  qmstandin::CommandPipeServer restoreAgent({qmtest::client::kRestoreAgentPipe});
  qmstandin::CommandPipeServer cache({L"\\\\.\\pipe\\QMSRVLeakCache"});
  ASSERT_TRUE(agent.ok() && restoreAgent.ok() && cache.ok());
  // Every send must reach its server for the check after each run to hold. A busy pipe is therefore
  // waited for as long as the action asks (the wait ends once an instance listens): virtual waits
  // of 1 ms would give up before a loaded machine's server threads listen again.
  seam.PassThrough<qmtest::imp::WaitNamedPipeW>();
  // After each run every server has served every connection made so far and listens again, so
  // that no server thread is in the middle of a connection when the process's handles are
  // counted; and each run made exactly one connection to each of the takers.
  std::size_t runs = 0;
  auto settleAfter = [&](std::vector<const qmstandin::CommandPipeServer*> takers) {
    std::vector<std::size_t> before;
    for (const auto* server : takers) before.push_back(server->ConnectionCount());
    runs = 0;
    return [&, takers, before]() -> std::string {
      for (std::size_t i = 0; i < takers.size(); ++i) {
        const std::size_t expected = before[i] + runs;
        (void)takers[i]->WaitForConnections(expected, kServersIdleMs);
        const std::size_t got = takers[i]->ConnectionCount() - before[i];
        if (got != runs) {
          return qmtest::Narrow(takers[i]->pipeName()) + " got " + std::to_string(got) + " connections in " +
                 std::to_string(runs) + " runs";
        }
      }
      for (const auto* server : {&agent, &restoreAgent, &cache}) {
        if (!server->WaitUntilReady(kServersIdleMs)) {
          return qmtest::Narrow(server->pipeName()) + " not listening again within " + std::to_string(kServersIdleMs) +
                 " ms";
        }
      }
      return {};
    };
  };
  auto countRun = [&] { ++runs; };
  {
    qmtest::client::ClientMutex client;
    Loop("StopClient, client and agents running", "StopClient", L"CustomActionData", L"", ERROR_SUCCESS, countRun,
         settleAfter({&agent, &restoreAgent}));
    Loop("StartClient, client running", "StartClient", L"CustomActionData", L"NO", ERROR_SUCCESS, countRun,
         settleAfter({&cache}));
  }
  EXPECT_TRUE(cache.WaitForConnections(qmtest::robust::kLeakLoopRuns, 10000));
  Loop("StartClient, client not running", "StartClient", L"CustomActionData", L"NO", ERROR_SUCCESS);
  EXPECT_GE(launches, qmtest::robust::kLeakLoopRuns);
}

TEST_F(RobustSetupactionsLeak, ShellRestart) {
  Loop(
      "RestartExplorer, a shell that never ends (scripted)", "RestartExplorer", L"CustomActionData", L"NO",
      ERROR_SUCCESS, [this] { world.Reset(); }, {}, qmtest::shell::IsRelaunchOutput);
  Loop(
      "RestartExplorer, no shell running (scripted)", "RestartExplorer", L"CustomActionData", L"NO", ERROR_SUCCESS,
      [this] {
        world.Reset();
        world.noShell = true;
      },
      {}, qmtest::shell::IsRelaunchOutput);
  EXPECT_EQ(world.launches, 1);
}

}  // namespace
