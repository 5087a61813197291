// The status probe as TestDrivers exposes it: the two modules against their thresholds, the
// order of the queries, and the library loaded from the install folder and freed again.
#include "driver_fixture.h"

#include <cstdio>

namespace qmtest::driver {
namespace {

class DriverProbe : public DriverFolderFixture {};

std::string Module(DWORD installed, DWORD high, DWORD low, int index) {
  const std::string m = "module" + std::to_string(index) + ".";
  char text[128];
  std::snprintf(text, sizeof(text), "%sinstalled=%lu\n%shigh=0x%08lX\n%slow=0x%08lX\n", m.c_str(),
                static_cast<unsigned long>(installed), m.c_str(), static_cast<unsigned long>(high), m.c_str(),
                static_cast<unsigned long>(low));
  return text;
}

enum class Outcome { Current, NeedsInstall };

// Equal, one below, high word above with low 0, for both modules; unsigned comparison.
TEST_F(DriverProbe, ThresholdTable) {
  struct Row {
    const char* name;
    std::string config;
    Outcome outcome;
    std::vector<DWORD> queried;
  };
  const std::string m2Equal = Module(1, 0x00030002, 0x007500C5, 2);
  const std::string m1Equal = Module(1, 0x00030002, 0x0077012C, 1);
  const Row rows[] = {
      {"first not installed", Module(0, 0, 0, 1) + m2Equal, Outcome::NeedsInstall, {kModule1}},
      {"first not installed, no version words",
       "module1.installed=0\nmodule1.versions=0\n" + m2Equal,
       Outcome::NeedsInstall,
       {kModule1}},
      {"first equal, second equal", m1Equal + m2Equal, Outcome::Current, {kModule1, kModule2}},
      {"first low one below", Module(1, 0x00030002, 0x0077012B, 1) + m2Equal, Outcome::NeedsInstall, {kModule1}},
      {"first high one below, low at max",
       Module(1, 0x00030001, 0xFFFFFFFF, 1) + m2Equal,
       Outcome::NeedsInstall,
       {kModule1}},
      {"first at the second's threshold",
       Module(1, 0x00030002, 0x007500C5, 1) + m2Equal,
       Outcome::NeedsInstall,
       {kModule1}},
      {"first high one above, low 0", Module(1, 0x00030003, 0, 1) + m2Equal, Outcome::Current, {kModule1, kModule2}},
      {"first high with top bit set", Module(1, 0x80030002, 0, 1) + m2Equal, Outcome::Current, {kModule1, kModule2}},
      {"first low with top bit set",
       Module(1, 0x00030002, 0x8077012C, 1) + m2Equal,
       Outcome::Current,
       {kModule1, kModule2}},
      {"second not installed",
       m1Equal + Module(0, 0x00030002, 0x007500C5, 2),
       Outcome::NeedsInstall,
       {kModule1, kModule2}},
      {"second low one below",
       m1Equal + Module(1, 0x00030002, 0x007500C4, 2),
       Outcome::NeedsInstall,
       {kModule1, kModule2}},
      {"second high one below",
       m1Equal + Module(1, 0x00030001, 0x007500C5, 2),
       Outcome::NeedsInstall,
       {kModule1, kModule2}},
      {"second high one above, low 0", m1Equal + Module(1, 0x00030003, 0, 2), Outcome::Current, {kModule1, kModule2}},
      {"second high with top bit set", m1Equal + Module(1, 0xFFFFFFFF, 0, 2), Outcome::Current, {kModule1, kModule2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    folder.Configure(row.config);
    folder.ClearCalls();
    installer.writes.clear();
    installer.properties[L"INSTALLDRIVER"] = L"untouched";
    EXPECT_EQ(TestDrivers(appDir), 0u);
    EXPECT_EQ(folder.QueriedModules(), row.queried);
    if (row.outcome == Outcome::Current) {
      EXPECT_TRUE(installer.writes.empty());
      EXPECT_EQ(installer.properties[L"INSTALLDRIVER"], L"untouched");
    } else {
      ASSERT_EQ(installer.writes.size(), 1u);
      EXPECT_EQ(installer.writes[0].name, L"INSTALLDRIVER");
      EXPECT_EQ(installer.writes[0].value, appDir);
      EXPECT_EQ(installer.writes[0].install, qmtest::FakeInstaller::kHandle);
    }
    for (const StandinCall& call : folder.Calls()) {
      EXPECT_EQ(call["product"], "QuillmereDRV");
      EXPECT_EQ(call["dll"], Utf8(folder.LibraryPath()));
    }
    EXPECT_FALSE(folder.IsLoaded());
  }
}

// A query that fails stops the probe; the values it scribbled are not looked at.
TEST_F(DriverProbe, FailedQueryStopsAndFails) {
  struct Row {
    const char* name;
    std::string config;
    std::vector<DWORD> queried;
  };
  const Row rows[] = {
      {"first fails", "scribble=1\nmodule1.status=0\n", {kModule1}},
      {"second fails after the first passed",
       std::string(kBothCurrent) + "scribble=1\nmodule2.status=0\n",
       {kModule1, kModule2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    folder.Configure(row.config);
    folder.ClearCalls();
    EXPECT_EQ(TestDrivers(appDir), kFailure);
    EXPECT_EQ(folder.QueriedModules(), row.queried);
    EXPECT_TRUE(installer.writes.empty());
    EXPECT_FALSE(folder.IsLoaded());
  }
}

// Any nonzero return of the status query counts as success.
TEST_F(DriverProbe, AnyNonzeroStatusReturnIsSuccess) {
  folder.Configure(std::string(kBothCurrent) + "module1.status=0xFFFFFFFF\nmodule2.status=2\n");
  EXPECT_EQ(TestDrivers(appDir), 0u);
  EXPECT_EQ(folder.QueriedModules(), (std::vector<DWORD>{kModule1, kModule2}));
  EXPECT_TRUE(installer.writes.empty());
}

// Loaded afresh from the folder, its own imports from its folder and System32 only, with the
// narrow entry-point name, and freed on every path.
TEST_F(DriverProbe, LoadsFromTheFolderOnceAndFreesIt) {
  struct Row {
    const char* name;
    std::string config;
    UINT result;
  };
  const Row rows[] = {{"current", kBothCurrent, 0u},
                      {"not installed", kNotInstalled, 0u},
                      {"query fails", "module1.status=0\n", kFailure}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    folder.Configure(row.config);
    for (int run = 0; run < 2; ++run) {
      LoaderWatch watch(seam);
      EXPECT_EQ(TestDrivers(appDir), row.result);
      ASSERT_EQ(watch.loads(), std::vector<std::wstring>{folder.LibraryPath()});
      EXPECT_EQ(watch.loadFlags(), std::vector<DWORD>{kVendorLoadFlags});
      EXPECT_EQ(kVendorLoadFlags, 0x900u);
      ASSERT_NE(watch.loaded()[0], nullptr);
      EXPECT_EQ(watch.freed(), std::vector<HMODULE>{watch.loaded()[0]});
      EXPECT_EQ(watch.lookups(), std::vector<std::string>{"GetModuleStatusW"});
      EXPECT_FALSE(folder.IsLoaded());
    }
  }
}

// A library without the status entry point is a failed query, never a call through null.
TEST_F(DriverProbe, LibraryWithoutStatusEntryPointFailsAndIsFreed) {
  InstallFolder lacking(scratch.path() / L"NoStatus", L"cbfsinst_nostatus.dll");
  LoaderWatch watch(seam);
  EXPECT_EQ(TestDrivers(lacking.root().wstring()), kFailure);
  ASSERT_EQ(watch.loads().size(), 1u);
  ASSERT_NE(watch.loaded()[0], nullptr);
  EXPECT_EQ(watch.freed(), std::vector<HMODULE>{watch.loaded()[0]});
  EXPECT_FALSE(lacking.IsLoaded());
  EXPECT_TRUE(installer.writes.empty());
}

TEST_F(DriverProbe, NoLibraryInTheFolderFails) {
  const std::filesystem::path empty = scratch.path() / L"Empty";
  std::filesystem::create_directories(empty / L"Bin");
  LoaderWatch watch(seam);
  EXPECT_EQ(TestDrivers(empty.wstring()), kFailure);
  EXPECT_EQ(watch.loads(), std::vector<std::wstring>{(empty / L"Bin" / L"cbfsinst.dll").wstring()});
  EXPECT_TRUE(watch.freed().empty());
  EXPECT_TRUE(installer.writes.empty());
}

// A load the system refuses: the probe's fails the action with the record untouched; the
// install's fails it with the record rewritten as 0.
TEST_F(DriverProbe, RefusedLoadFails) {
  struct Row {
    const char* name;
    const char* action;
    size_t refusedLoad;  // 1-based
    std::optional<DWORD> reboot;
    size_t queries;
  };
  const Row rows[] = {{"TestDrivers", "TestDrivers", 1, 1, 0},
                      {"install action, probe's load", "InstallDrivers", 1, 1, 0},
                      {"install action, install's load", "InstallDriversAsPnP", 2, 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    folder.Configure(kNotInstalled);
    folder.ClearCalls();
    record::SetReboot(1);
    const std::size_t loadsBefore = seam.CallCount<imp::LoadLibraryExW>();
    seam.Fail<imp::LoadLibraryExW>(qmtest::CallsFrom{static_cast<int>(row.refusedLoad)}, nullptr, ERROR_ACCESS_DENIED);
    const bool install = std::string(row.action) != "TestDrivers";
    EXPECT_EQ(RunWith(row.action, install ? L"CustomActionData" : L"APPDIR", appDir), kFailure);
    EXPECT_EQ(seam.CallCount<imp::LoadLibraryExW>() - loadsBefore, row.refusedLoad);
    EXPECT_TRUE(installer.writes.empty());
    EXPECT_EQ(folder.Calls().size(), row.queries);
    EXPECT_EQ(record::Reboot(), row.reboot);
  }
}

// No marker test in TestDrivers: "NO" is taken as an install folder like any other text, and
// as a relative one it is refused without loading anything (a skip would have given 0).
TEST_F(DriverProbe, TestDriversProbesTheMarkerAsAFolder) {
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  InstallFolder named(scratch.path() / L"NO");
  named.Configure(kNotInstalled);
  ASSERT_TRUE(SetCurrentDirectoryW(scratch.path().c_str()));
  LoaderWatch watch(seam);
  const UINT result = TestDrivers(L"NO");
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(result, kFailure);
  EXPECT_TRUE(installer.writes.empty());
  EXPECT_TRUE(watch.loads().empty());
  EXPECT_TRUE(named.Calls().empty());
}

TEST_F(DriverProbe, TestDriversFailsWhenThePropertyWriteFails) {
  folder.Configure(kNotInstalled);
  seam.Fail<imp::MsiSetPropertyW>(qmtest::kEveryCall, ERROR_FUNCTION_FAILED);
  EXPECT_EQ(TestDrivers(appDir), kFailure);
  ASSERT_EQ(installer.writes.size(), 1u);
  EXPECT_EQ(installer.writes[0].value, appDir);
}

}  // namespace
}  // namespace qmtest::driver
