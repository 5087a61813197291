// The two install actions against the stand-in and the prefix's real registry: when they
// install, what they hand the library, and how they rewrite or keep the "Reboot" record.
#include "driver_fixture.h"

namespace qmtest::driver {
namespace {

class DriverInstall : public DriverFolderFixture {
 protected:
  std::vector<StandinCall> Installs() const {
    std::vector<StandinCall> installs;
    for (const StandinCall& call : folder.Calls()) {
      if (call.entry == "InstallW") installs.push_back(call);
    }
    return installs;
  }
};

constexpr DWORD kNoPreset = 0xFFFFFFFF;  // "Reboot" absent before the run

// Every outcome of one run: the result, the record afterwards and whether InstallW ran.
TEST_F(DriverInstall, OutcomeTable) {
  struct Row {
    const char* name;
    const wchar_t* standin;
    std::string config;
    DWORD preset;
    UINT result;
    std::optional<DWORD> reboot;  // the record afterwards
    bool installs;
  };
  const Row rows[] = {
      {"current: nothing installed, record rewritten 0", L"cbfsinst.dll", kBothCurrent, 1, 0u, 0, false},
      {"current, no record before", L"cbfsinst.dll", kBothCurrent, kNoPreset, 0u, 0, false},
      {"missing, install asks for a reboot", L"cbfsinst.dll", "install.result=1\n", 0, 0u, 1, true},
      {"missing, result word 3", L"cbfsinst.dll", "install.result=3\n", kNoPreset, 0u, 1, true},
      {"missing, result word 2: bit 0 only", L"cbfsinst.dll", "install.result=2\n", 1, 0u, 0, true},
      {"missing, result word all but bit 0", L"cbfsinst.dll", "install.result=0xFFFFFFFE\n", 1, 0u, 0, true},
      {"outdated, install returns 7", L"cbfsinst.dll",
       "module1.installed=1\nmodule1.high=0x00030002\nmodule1.low=0\ninstall.status=7\ninstall.result=1\n", 0, 0u, 1,
       true},
      {"install fails: record 0 and 1603", L"cbfsinst.dll", "scribble=1\ninstall.status=0\n", 1, kFailure, 0, true},
      {"no install entry point: record 0 and 1603", L"cbfsinst_noinstall.dll", kNotInstalled, 1, kFailure, 0, false},
      {"probe fails: record kept", L"cbfsinst.dll", "module1.status=0\n", 1, kFailure, 1, false},
      {"probe fails, no record: none made", L"cbfsinst.dll", "module2.status=0\n" + std::string(kBothCurrent),
       kNoPreset, kFailure, std::nullopt, false},
      {"no status entry point: record kept", L"cbfsinst_nostatus.dll", kNotInstalled, 1, kFailure, 1, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallFolder target(scratch.path() / ("case" + std::to_string(++index)), row.standin);
    target.Configure(row.config);
    if (row.preset == kNoPreset) {
      record::DeleteReboot();
    } else {
      record::SetReboot(row.preset);
    }
    EXPECT_EQ(Install(target.root().wstring()), row.result);
    EXPECT_EQ(record::Reboot(), row.reboot);
    size_t installs = 0;
    for (const StandinCall& call : target.Calls()) installs += call.entry == "InstallW" ? 1 : 0;
    EXPECT_EQ(installs, row.installs ? 1u : 0u);
    EXPECT_FALSE(target.IsLoaded());
    EXPECT_TRUE(installer.writes.empty());
  }
}

// Both exports share the body and differ only in the flag they hand on.
TEST_F(DriverInstall, HandsThePackageAndFlagsToTheLibrary) {
  for (bool pnp : {false, true}) {
    SCOPED_TRACE(pnp ? "InstallDriversAsPnP" : "InstallDrivers");
    folder.Configure(kNotInstalled);
    folder.ClearCalls();
    LoaderWatch watch(seam);
    EXPECT_EQ(Install(appDir, pnp), 0u);
    const std::vector<StandinCall> installs = Installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["package"], Utf8(folder.PackagePath()));
    EXPECT_EQ(installs[0]["product"], "QuillmereDRV");
    EXPECT_EQ(installs[0]["pnp"], pnp ? "1" : "0");
    EXPECT_EQ(installs[0]["modules"], "0x00030001");
    EXPECT_EQ(installs[0]["dll"], Utf8(folder.LibraryPath()));
    // The probe and the install each load the library afresh and free it.
    EXPECT_EQ(watch.loads(), (std::vector<std::wstring>{folder.LibraryPath(), folder.LibraryPath()}));
    ASSERT_EQ(watch.loaded().size(), 2u);
    EXPECT_EQ(watch.freed(), watch.loaded());
    EXPECT_EQ(watch.lookups(), (std::vector<std::string>{"GetModuleStatusW", "InstallW"}));
    EXPECT_FALSE(folder.IsLoaded());
  }
}

// The stand-in records the install, so the next run finds the driver current; with no
// configuration file at all it starts from a driver that is not installed.
TEST_F(DriverInstall, SecondRunFindsTheDriverCurrent) {
  struct Row {
    const char* name;
    std::optional<std::string> config;
    DWORD reboot;
  };
  const Row rows[] = {{"no configuration file", std::nullopt, 0}, {"reboot configured", "install.result=1\n", 1}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallFolder fresh(scratch.path() / ("fresh" + std::to_string(++index)));
    if (row.config) fresh.Configure(*row.config);
    EXPECT_EQ(Install(fresh.root().wstring()), 0u);
    EXPECT_EQ(record::Reboot(), std::optional<DWORD>(row.reboot));
    EXPECT_EQ(fresh.State()["install.count"], "0x00000001");
    EXPECT_EQ(fresh.State()["module2.installed"], "0x00000001");
    fresh.ClearCalls();
    record::SetReboot(1);
    EXPECT_EQ(Install(fresh.root().wstring()), 0u);
    EXPECT_EQ(record::Reboot(), std::optional<DWORD>(0));
    EXPECT_EQ(fresh.QueriedModules(), (std::vector<DWORD>{kModule1, kModule2}));
    EXPECT_EQ(fresh.Calls().size(), 2u);  // no InstallW
  }
}

TEST_F(DriverInstall, MarkerLoadsNothingAndKeepsTheRecord) {
  record::SetReboot(1);
  LoaderWatch watch(seam);
  // No registry access at all: not even a key created or opened without a write.
  seam.Record<imp::RegCreateKeyExW>();
  seam.Record<imp::RegOpenKeyExW>();
  EXPECT_EQ(Install(L"NO"), 0u);
  EXPECT_EQ(Install(L"NO", true), 0u);
  EXPECT_TRUE(watch.loads().empty());
  EXPECT_EQ(seam.CallCount<imp::RegCreateKeyExW>() + seam.CallCount<imp::RegOpenKeyExW>(), 0u);
  EXPECT_EQ(record::Reboot(), std::optional<DWORD>(1));
}

// The record lives in the 32-bit view, created with full access and default options.
TEST_F(DriverInstall, CreatesTheRecordInThe32BitView) {
  seam.Record<imp::RegCreateKeyExW>();
  seam.Record<imp::RegSetValueExW>();
  std::vector<std::vector<BYTE>> written;  // the data, while the call still holds them
  auto data = seam.ScopedWatch<imp::RegSetValueExW>([&](const qmtest::CallOf<imp::RegSetValueExW>& set) {
    written.emplace_back(set.arg<4>(), set.arg<4>() + set.arg<5>());
  });
  {
    ProductKeyAbsent absent;
    folder.Configure("install.result=1\n");
    EXPECT_EQ(Install(appDir), 0u);
    EXPECT_EQ(record::RebootSeenFromNativeView(), std::optional<DWORD>(1));
  }
  const auto& creates = seam.Calls<imp::RegCreateKeyExW>();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].arg<0>(), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(creates[0].arg<1>(), L"SOFTWARE\\Quillmere");
  EXPECT_EQ(creates[0].arg<2>(), 0u);
  EXPECT_EQ(creates[0].arg<3>(), nullptr);  // no class
  EXPECT_EQ(creates[0].arg<4>(), 0u);
  EXPECT_EQ(creates[0].arg<5>(), static_cast<REGSAM>(0x000F023F));
  EXPECT_EQ(creates[0].arg<6>(), nullptr);  // default security
  const auto& sets = seam.Calls<imp::RegSetValueExW>();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].arg<1>(), L"Reboot");
  EXPECT_EQ(sets[0].arg<2>(), 0u);
  EXPECT_EQ(sets[0].arg<3>(), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(written, (std::vector<std::vector<BYTE>>{{1, 0, 0, 0}}));
}

// A key that cannot be opened fails the action, even after a successful install.
TEST_F(DriverInstall, RefusedKeyFailsAfterASuccessfulInstall) {
  for (LSTATUS refusal : {LSTATUS{ERROR_ACCESS_DENIED}, LSTATUS{ERROR_FILE_NOT_FOUND}}) {
    SCOPED_TRACE(refusal);
    folder.Configure("install.result=1\n");
    folder.ClearCalls();
    record::SetReboot(0);
    seam.Fail<imp::RegCreateKeyExW>(qmtest::kEveryCall, refusal);
    EXPECT_EQ(Install(appDir), kFailure);
    EXPECT_EQ(Installs().size(), 1u);
    EXPECT_EQ(folder.State()["module1.installed"], "0x00000001");  // not undone
    EXPECT_EQ(record::Reboot(), std::optional<DWORD>(0));
  }
}

// A record that does not reach the registry fails the action rather than lose the reboot.
TEST_F(DriverInstall, FailedRecordWriteFails) {
  struct Row {
    const char* name;
    std::string config;
  };
  const Row rows[] = {{"reboot needed", "install.result=1\n"}, {"driver current", kBothCurrent}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallFolder target(scratch.path() / row.name, L"cbfsinst.dll");
    target.Configure(row.config);
    seam.Fail<imp::RegSetValueExW>(qmtest::kEveryCall, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Install(target.root().wstring()), kFailure);
    EXPECT_EQ(record::Reboot(), std::nullopt);
  }
}

}  // namespace
}  // namespace qmtest::driver
