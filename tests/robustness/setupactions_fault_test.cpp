// Every import of setupactions.dll failing, call by call, on the path of each action.
#include <windows.h>
#include <msi.h>

#include <gtest/gtest.h>

#include <string>

#include "driver_fixture.h"
#include "fake_installer.h"
#include "fault_injection.h"
#include "fault_runner.h"
#include "scripted_shell.h"
#include "test_env.h"

namespace {

using qmtest::FakeInstaller;
using Action = UINT(__stdcall*)(MSIHANDLE);

constexpr long long kOk = ERROR_SUCCESS;
constexpr long long kFailure = ERROR_INSTALL_FAILURE;

constexpr char kRegOpen[] = "ADVAPI32.DLL!RegOpenKeyExW";
constexpr char kRegQuery[] = "ADVAPI32.DLL!RegQueryValueExW";

// A driver reported missing; an install that succeeds and asks for a reboot.
constexpr char kMissingNeedsReboot[] = "module1.installed=0\ninstall.result=1\n";

class RobustSetupactions : public ::testing::Test {
 protected:
  RobustSetupactions() { drivertest::record::DeleteReboot(); }
  ~RobustSetupactions() override { drivertest::record::DeleteReboot(); }

  Action Get(const char* name) const { return dll.Export<Action>(name); }
  // Runs `action` with `property` set to `value`; the property map is put back each time.
  std::function<long long()> Call(const char* action) {
    return [this, action] { return static_cast<long long>(Get(action)(FakeInstaller::kHandle)); };
  }
  std::function<void()> WithProperty(const wchar_t* property, std::wstring value, std::function<void()> more = {}) {
    return [this, property, value, more] {
      installer.properties.clear();
      installer.reads.clear();
      installer.writes.clear();
      installer.properties[property] = value;
      if (more) more();
    };
  }

  qmtest::LoadedDll dll{L"setupactions.dll"};
  FakeInstaller installer{dll.get()};  // under the injector: its hooks are the "original"
  robust::Injector injector{dll.get()};
  qmtest::ScopedTempDir scratch{L"qmrobust"};
  drivertest::InstallFolder folder{scratch.path() / L"app"};
};

TEST_F(RobustSetupactions, EveryImportIsKnownToTheFaultTable) {
  const auto unknown = injector.Unknown();
  std::string list;
  for (const auto& key : unknown) list += " " + key;
  EXPECT_TRUE(unknown.empty()) << "imports without a fault rule:" << list;
}

TEST_F(RobustSetupactions, DriverActionsUnderEveryFailure) {
  const std::wstring app = folder.root().wstring();
  const std::string config = kMissingNeedsReboot;
  auto configure = [this](std::string lines) { return [this, lines] { folder.Configure(lines); }; };
  const robust::FaultPath paths[] = {
      {"InstallDrivers, driver missing, reboot asked", WithProperty(L"CustomActionData", app, configure(config)),
       Call("InstallDrivers"), kOk, kFailure},
      {"InstallDriversAsPnP, driver current", WithProperty(L"CustomActionData", app, configure(drivertest::kBothCurrent)),
       Call("InstallDriversAsPnP"), kOk, kFailure},
      {"InstallDrivers, marker", WithProperty(L"CustomActionData", L"NO"), Call("InstallDrivers"), kOk, kFailure},
      {"TestDrivers, driver missing", WithProperty(L"APPDIR", app, configure(config)), Call("TestDrivers"), kOk,
       kFailure},
      {"TestDrivers, driver current", WithProperty(L"APPDIR", app, configure(drivertest::kBothCurrent)),
       Call("TestDrivers"), kOk, kFailure},
      {"CheckQuillmereRegistry, no Reboot value", WithProperty(L"APPDIR", L"", [] { drivertest::record::DeleteReboot(); }),
       Call("CheckQuillmereRegistry"), kOk, kFailure, {{kRegQuery, kOk}}},
      // A record that cannot be read counts as no reboot: INSTALLDRIVER = "NO", success.
      {"CheckQuillmereRegistry, reboot recorded", WithProperty(L"APPDIR", L"", [] { drivertest::record::SetReboot(1); }),
       Call("CheckQuillmereRegistry"), kOk, kFailure, {{kRegQuery, kOk}}},
  };
  for (const auto& path : paths) {
    robust::RunEveryFault(injector, path);
    EXPECT_FALSE(folder.IsLoaded()) << path.name << ": the vendor library stayed loaded";
  }
  drivertest::ProductKeyAbsent noKey;
  robust::RunEveryFault(injector, {"CheckQuillmereRegistry, no key", WithProperty(L"APPDIR", L""),
                                   Call("CheckQuillmereRegistry"), kOk, kFailure});
}

TEST_F(RobustSetupactions, ClientAndShellActionsUnderEveryFailure) {
  // Once the property is read these actions succeed whatever fails; only the read itself (the
  // installer call or the storage for the value) gives 1603.
  const std::map<std::string, long long> readFailures = {{"MSI.DLL!#74", kFailure}, {"KERNEL32.DLL!HeapAlloc#1", kFailure}};
  const robust::FaultPath paths[] = {
      {"StopClient", WithProperty(L"CustomActionData", L""), Call("StopClient"), kOk, kOk},
      {"StartClient, not the marker", WithProperty(L"CustomActionData", L"no"), Call("StartClient"), kOk, kOk,
       readFailures},
      {"RestartExplorer, not the marker", WithProperty(L"CustomActionData", L"NO "), Call("RestartExplorer"), kOk, kOk,
       readFailures},
  };
  for (const auto& path : paths) robust::RunEveryFault(injector, path);
}

}  // namespace

namespace {

// The shell restart against a scripted world (see scripted_shell.h): the injector wraps the
// script, so each call the DLL makes can fail while nothing real is started or ended.
class RobustSetupactionsShell : public ::testing::Test {
 protected:
  qmtest::LoadedDll dll{L"setupactions.dll"};
  FakeInstaller installer{dll.get()};
  robust::ScriptedShell world{dll.get()};
  robust::Injector injector{dll.get()};

  std::function<void()> Arrange(bool endsOnCloseRequest, bool noShell) {
    return [this, endsOnCloseRequest, noShell] {
      installer.properties.clear();
      installer.reads.clear();
      installer.properties[L"CustomActionData"] = L"NO";
      world.Reset();
      world.endsOnCloseRequest = endsOnCloseRequest;
      world.noShell = noShell;
    };
  }
  void OnlyTheShellWasTouched(const std::string& label) {
    EXPECT_EQ(world.strayPosts, 0) << label << ": a message went to something other than the shell";
    EXPECT_EQ(world.strayTerminations, 0) << label << ": something other than the shell was terminated";
    EXPECT_LE(world.launches, 1) << label;
    if (world.launches == 1) {
      EXPECT_EQ(world.launchedApplication, robust::ScriptedShell::kShellPath) << label;
    }
  }
};

TEST_F(RobustSetupactionsShell, RestartUnderEveryFailure) {
  const std::map<std::string, long long> readFailures = {{"MSI.DLL!#74", kFailure}, {"KERNEL32.DLL!HeapAlloc#1", kFailure}};
  auto restart = [this] { return static_cast<long long>(dll.Export<Action>("RestartExplorer")(FakeInstaller::kHandle)); };
  auto check = [this](const std::string& label) { OnlyTheShellWasTouched(label); };
  const robust::FaultPath paths[] = {
      {"RestartExplorer, a shell that never ends", Arrange(false, false), restart, kOk, kOk, readFailures, check},
      {"RestartExplorer, a shell that ends on the close request", Arrange(true, false), restart, kOk, kOk, readFailures,
       check},
      {"RestartExplorer, no shell running", Arrange(false, true), restart, kOk, kOk, readFailures, check},
  };
  for (const auto& path : paths) robust::RunEveryFault(injector, path);

  // The script did play out: the never-ending shell got the whole treatment.
  Arrange(false, false)();
  injector.CountOnly();
  EXPECT_EQ(restart(), kOk);
  EXPECT_EQ(world.windowPosts, 2);
  EXPECT_EQ(world.threadQuits, 20);
  EXPECT_EQ(world.terminations, 1);
  EXPECT_EQ(world.launches, 1);
}

}  // namespace
