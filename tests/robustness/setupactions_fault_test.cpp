// Every import of setupactions.dll failing, call by call, on the path of each action.
#include <windows.h>
#include <msi.h>

#include <gtest/gtest.h>

#include <string>

#include "driver_fixture.h"
#include "fake_installer.h"
#include "fault_injection.h"
#include "fault_runner.h"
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
