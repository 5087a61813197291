// Every import of setupactions.dll failing, call by call, on the path of each action.
#include <windows.h>
#include <msi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "driver_fixture.h"
#include "fake_installer.h"
#include "fault_runner.h"
#include "scripted_shell.h"
#include "shell_fixture.h"
#include "test_env.h"

namespace {

using qmtest::FakeInstaller;
using Action = UINT(__stdcall*)(MSIHANDLE);

constexpr long long kOk = ERROR_SUCCESS;
constexpr long long kFailure = ERROR_INSTALL_FAILURE;

constexpr const char* kRegOpen = qmtest::imp::RegOpenKeyExW::kName;
constexpr const char* kRegQuery = qmtest::imp::RegQueryValueExW::kName;

// A driver reported missing; an install that succeeds and asks for a reboot.
constexpr char kMissingNeedsReboot[] = "module1.installed=0\ninstall.result=1\n";

class RobustSetupactions : public ::testing::Test {
 protected:
  RobustSetupactions() {
    seam.UseVirtualTime();
    qmtest::driver::record::DeleteReboot();
  }
  ~RobustSetupactions() override { qmtest::driver::record::DeleteReboot(); }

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
  qmtest::Seam seam{dll.get()};
  FakeInstaller installer{seam};
  qmtest::ScopedTempDir scratch{L"qmrobust"};
  qmtest::driver::InstallFolder folder{scratch.path() / L"app"};
};

TEST_F(RobustSetupactions, EveryImportIsKnownToTheImportTable) {
  const auto unknown = seam.Unknown();
  std::string list;
  for (const auto& key : unknown) list += " " + key;
  EXPECT_TRUE(unknown.empty()) << "imports the table does not know:" << list;
}

// What a failure may leave of the driver actions' effects: the "Reboot" record either as it
// was (preset to kPreset) or rewritten as 0 or 1, and at most the one property a run writes.
constexpr DWORD kPreset = 7;

TEST_F(RobustSetupactions, DriverActionsUnderEveryFailure) {
  const std::wstring app = folder.root().wstring();
  const std::string config = kMissingNeedsReboot;
  auto configure = [this](std::string lines) {
    return [this, lines] {
      folder.Configure(lines);
      qmtest::driver::record::SetReboot(kPreset);
    };
  };
  // An install action that succeeds has recorded its reboot need; one that fails has left the
  // record as it was or written it 0 or 1. It writes no property.
  auto installRecord = [this](DWORD onSuccess) {
    return [this, onSuccess](const std::string& /*label: traced by the runner*/, long long result) {
      const std::optional<DWORD> reboot = qmtest::driver::record::Reboot();
      ASSERT_TRUE(reboot.has_value());
      if (result == kOk) {
        EXPECT_EQ(*reboot, onSuccess);
      } else {
        EXPECT_TRUE(*reboot == kPreset || *reboot == 0 || *reboot == 1) << "Reboot " << *reboot;
      }
      EXPECT_TRUE(installer.writes.empty());
    };
  };
  // TestDrivers: success with the driver missing names the folder, exactly as read; a failure
  // names nothing; the record is never touched.
  auto namedFolder = [this, app](bool missing) {
    return [this, app, missing](const std::string& /*label: traced by the runner*/, long long result) {
      EXPECT_EQ(qmtest::driver::record::Reboot(), std::optional<DWORD>(kPreset));
      if (result == kOk && missing) {
        ASSERT_EQ(installer.writes.size(), 1u);
        EXPECT_EQ(installer.writes[0].name, L"INSTALLDRIVER");
        EXPECT_EQ(installer.writes[0].value, app);
      } else {
        // A write may have been tried and failed; none took.
        EXPECT_EQ(installer.properties.count(L"INSTALLDRIVER"), 0u);
      }
    };
  };
  // CheckQuillmereRegistry: a success wrote exactly one of the two properties.
  auto oneProperty = [this](const wchar_t* name, const wchar_t* value) {
    return [this, name, value](const std::string& /*label: traced by the runner*/, long long result) {
      if (result != kOk) {
        EXPECT_LE(installer.writes.size(), 1u);
        return;
      }
      ASSERT_EQ(installer.writes.size(), 1u);
      EXPECT_EQ(installer.writes[0].name, name);
      EXPECT_EQ(installer.writes[0].value, value);
    };
  };
  const qmtest::robust::FaultPath paths[] = {
      {"InstallDrivers, driver missing, reboot asked",
       WithProperty(L"CustomActionData", app, configure(config)),
       Call("InstallDrivers"),
       kOk,
       kFailure,
       {},
       installRecord(1)},
      {"InstallDriversAsPnP, driver current",
       WithProperty(L"CustomActionData", app, configure(qmtest::driver::kBothCurrent)),
       Call("InstallDriversAsPnP"),
       kOk,
       kFailure,
       {},
       installRecord(0)},
      {"InstallDrivers, marker",
       WithProperty(L"CustomActionData", L"NO", configure(config)),
       Call("InstallDrivers"),
       kOk,
       kFailure,
       {},
       installRecord(kPreset)},
      {"TestDrivers, driver missing",
       WithProperty(L"APPDIR", app, configure(config)),
       Call("TestDrivers"),
       kOk,
       kFailure,
       {},
       namedFolder(true)},
      {"TestDrivers, driver current",
       WithProperty(L"APPDIR", app, configure(qmtest::driver::kBothCurrent)),
       Call("TestDrivers"),
       kOk,
       kFailure,
       {},
       namedFolder(false)},
      {"CheckQuillmereRegistry, no Reboot value",
       WithProperty(L"APPDIR", L"", [] { qmtest::driver::record::DeleteReboot(); }),
       Call("CheckQuillmereRegistry"),
       kOk,
       kFailure,
       {{kRegQuery, kOk}},
       oneProperty(L"INSTALLDRIVER", L"NO")},
      // A record that cannot be read counts as no reboot: INSTALLDRIVER = "NO", success.
      {"CheckQuillmereRegistry, reboot recorded",
       WithProperty(L"APPDIR", L"", [] { qmtest::driver::record::SetReboot(1); }),
       Call("CheckQuillmereRegistry"),
       kOk,
       kFailure,
       {{kRegQuery, kOk}},
       [&](const std::string& label, long long result) {
         // A record that could not be read is no record: the marker instead of the reboot.
         const bool queryFailed = label.find(kRegQuery) != std::string::npos;
         oneProperty(queryFailed ? L"INSTALLDRIVER" : L"REBOOT", queryFailed ? L"NO" : L"force")(label, result);
       }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    qmtest::robust::RunEveryFault(seam, path);
    EXPECT_FALSE(folder.IsLoaded()) << "the vendor library stayed loaded";
  }
  qmtest::driver::ProductKeyAbsent noKey;
  qmtest::robust::RunEveryFault(seam, {"CheckQuillmereRegistry, no key",
                                       WithProperty(L"APPDIR", L""),
                                       Call("CheckQuillmereRegistry"),
                                       kOk,
                                       kFailure,
                                       {},
                                       oneProperty(L"INSTALLDRIVER", L"NO")});
  EXPECT_FALSE(qmtest::driver::record::KeyExists()) << "CheckQuillmereRegistry created the product key";
}

TEST_F(RobustSetupactions, ClientAndShellActionsUnderEveryFailure) {
  // Once the property is read these actions succeed whatever fails; only the read itself (the
  // installer call or the storage for the value) gives 1603.
  const std::map<std::string, long long> readFailures = {{"MsiGetPropertyW", kFailure}, {"HeapAlloc#1", kFailure}};
  const qmtest::robust::FaultPath paths[] = {
      {"StopClient", WithProperty(L"CustomActionData", L""), Call("StopClient"), kOk, kOk},
      {"StartClient, not the marker", WithProperty(L"CustomActionData", L"no"), Call("StartClient"), kOk, kOk,
       readFailures},
      {"RestartExplorer, not the marker", WithProperty(L"CustomActionData", L"NO "), Call("RestartExplorer"), kOk, kOk,
       readFailures},
  };
  for (const auto& path : paths) qmtest::robust::RunEveryFault(seam, path);
}

}  // namespace

namespace {

// The shell restart against a scripted world (see scripted_shell.h): each call the DLL makes
// can fail in place of the script's answer, while nothing real is started or ended.
class RobustSetupactionsShell : public ::testing::Test {
 protected:
  RobustSetupactionsShell() { seam.UseVirtualTime(); }

  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  FakeInstaller installer{seam};
  qmtest::robust::ScriptedShell world{seam};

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
  void OnlyTheShellWasTouched() {
    EXPECT_EQ(world.strayPosts, 0) << "a message went to something other than the shell";
    EXPECT_EQ(world.strayTerminations, 0) << "something other than the shell was terminated";
    EXPECT_LE(world.launches, 1);
    if (world.launches == 1) {
      EXPECT_EQ(world.launchedApplication, qmtest::robust::ScriptedShell::kShellPath);
    }
  }
};

TEST_F(RobustSetupactionsShell, RestartUnderEveryFailure) {
  const std::map<std::string, long long> readFailures = {{"MsiGetPropertyW", kFailure}, {"HeapAlloc#1", kFailure}};
  auto restart = [this] {
    return static_cast<long long>(dll.Export<Action>("RestartExplorer")(FakeInstaller::kHandle));
  };
  auto check = [this](const std::string& /*label: traced by the runner*/, long long) { OnlyTheShellWasTouched(); };
  // Whatever fails, only what the relaunch may write.
  auto output = [](const std::string& /*label: traced by the runner*/, const std::vector<std::wstring>& written) {
    EXPECT_TRUE(qmtest::shell::IsRelaunchOutput(written)) << testing::PrintToString(written);
  };
  const qmtest::robust::FaultPath paths[] = {
      {"RestartExplorer, a shell that never ends", Arrange(false, false), restart, kOk, kOk, readFailures, check,
       output},
      {"RestartExplorer, a shell that ends on the close request", Arrange(true, false), restart, kOk, kOk, readFailures,
       check, output},
      {"RestartExplorer, no shell running", Arrange(false, true), restart, kOk, kOk, readFailures, check, output},
  };
  for (const auto& path : paths) qmtest::robust::RunEveryFault(seam, path);

  // The script did play out: the never-ending shell got the whole treatment.
  Arrange(false, false)();
  seam.tally().Clear();
  EXPECT_EQ(restart(), kOk);
  EXPECT_EQ(seam.TakeDebugOutput(), std::vector<std::wstring>{L"nsRE::StartExplorer"});
  EXPECT_EQ(world.windowPosts, 2);
  EXPECT_EQ(world.threadQuits, 20);
  EXPECT_EQ(world.terminations, 1);
  EXPECT_EQ(world.launches, 1);
}

}  // namespace
