// Install folders as the installer may hand them over: with a trailing backslash, relative,
// and at the length where a joined path stops fitting its 260-unit buffer.
#include "driver_fixture.h"

#include <cstdint>

namespace qmtest::driver {
namespace {

using DriverPaths = DriverFixture;

constexpr size_t kPathCapacity = 260;                                                 // units, terminator included
constexpr size_t kLibraryLeafLength = 16;                                             // "Bin\cbfsinst.dll"
constexpr size_t kLongestFittingFolder = kPathCapacity - 1 - 1 - kLibraryLeafLength;  // 242

// The folder text reaches the library, the probe and INSTALLDRIVER unchanged.
TEST_F(DriverPaths, TrailingBackslashIsJoinedOnce) {
  InstallFolder folder(scratch.path() / L"Trailing");
  const std::wstring trailing = folder.root().wstring() + L"\\";
  const std::wstring loaded = trailing + L"Bin\\cbfsinst.dll";
  folder.Configure(kNotInstalled);
  LoaderWatch watch(seam);
  EXPECT_EQ(TestDrivers(trailing), 0u);
  ASSERT_EQ(installer.writes.size(), 1u);
  EXPECT_EQ(installer.writes[0].value, trailing);
  EXPECT_EQ(Install(trailing), 0u);
  EXPECT_EQ(watch.loads(), (std::vector<std::wstring>{loaded, loaded, loaded}));
  const std::vector<StandinCall> calls = folder.Calls();
  ASSERT_EQ(calls.size(), 3u);  // TestDrivers' query, InstallDrivers' query and install
  EXPECT_EQ(calls[2].entry, "InstallW");
  EXPECT_EQ(calls[2]["package"], Utf8(trailing + L"Bin\\cbfs.cab"));
  for (const StandinCall& call : calls) EXPECT_EQ(call["dll"], Utf8(folder.LibraryPath()));
  EXPECT_FALSE(folder.IsLoaded());
}

// Only a local drive folder ("X:\...") is loaded from. A relative form is resolved against the
// current directory (of the current drive, or of a named drive) or looked for along the DLL
// search path, so a library planted there would run inside the elevated installer; a UNC folder
// would load code over the network as LocalSystem; the device forms name no folder of the
// product's, and PathCombineW rewrites some ("\\.\pipe\x" would join to "\\pipe\x\...", a host
// named "pipe"). Such folders load nothing, even when a vendor library sits where they lead;
// local drive folders are tried as given.
TEST_F(DriverPaths, OnlyLocalDriveFoldersAreLoadedFrom) {
  InstallFolder planted(scratch.path() / L"Relative");
  planted.Configure(kNotInstalled);
  const std::wstring scratchPath = scratch.path().wstring();
  ASSERT_EQ(scratchPath.substr(1, 2), L":\\");
  const std::wstring drive = scratchPath.substr(0, 2);                        // "C:"
  const std::wstring onCurrentDrive = scratchPath.substr(2) + L"\\Relative";  // "\users\...\Relative"
  struct Row {
    std::wstring folder;
    bool loads;
  };
  const Row rows[] = {
      {L"Relative", false},
      {L".\\Relative", false},
      {L"Relative\\", false},
      {L"..\\" + scratch.path().filename().wstring() + L"\\Relative", false},
      {drive + L"Relative", false},  // drive C's current directory
      {onCurrentDrive, false},       // the current drive
      {drive, false},
      {L"C:", false},
      {L"\\foo", false},
      {L"\\\\server", false},
      {L"\\\\server\\", false},
      {L"\\\\\\share\\q", false},
      {L"\\\\server\\share\\q", false},
      {L"\\\\?\\C:\\x", false},
      {L"\\\\?\\UNC\\s\\x", false},
      {L"\\\\.\\C:\\x", false},
      {L"\\\\.\\pipe\\x", false},
      {L"\\\\?\\GLOBALROOT\\x", false},
      {L"1:\\q", false},
      // The letters' ends, and the characters just outside them.
      {L"@:\\q", false},
      {L"[:\\q", false},
      {L"`:\\q", false},
      {L"{:\\q", false},
      {L"A:\\q", true},
      {L"X:\\q", true},
      {L"Z:\\q", true},
      {L"a:\\q", true},
      {L"x:\\q", true},
      {L"z:\\q", true},
  };
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(scratch.path().c_str()));
  seam.Record<imp::PathCombineW>();
  for (const Row& row : rows) {
    SCOPED_TRACE(Utf8(row.folder));
    installer.writes.clear();
    LoaderWatch watch(seam);
    const std::size_t joinsBefore = seam.CallCount<imp::PathCombineW>();
    EXPECT_EQ(TestDrivers(row.folder), kFailure);
    EXPECT_EQ(Install(row.folder), kFailure);
    EXPECT_EQ(Install(row.folder, true), kFailure);
    if (row.loads) {
      const std::wstring library = row.folder + L"\\Bin\\cbfsinst.dll";
      EXPECT_EQ(watch.loads(), (std::vector<std::wstring>{library, library, library}));
    } else {
      EXPECT_TRUE(watch.loads().empty());
      EXPECT_EQ(seam.CallCount<imp::PathCombineW>(), joinsBefore);  // refused before any join
    }
    EXPECT_TRUE(installer.writes.empty());
  }
  SetCurrentDirectoryW(previous);
  EXPECT_TRUE(planted.Calls().empty());
}

// A joined path that would not fit is never truncated and never loaded. A folder that does not
// fit the buffer itself is refused before the join: PathCombineW expects a folder that fits.
TEST_F(DriverPaths, FolderAtTheLengthLimit) {
  const std::wstring base = scratch.path().wstring() + L"\\";
  ASSERT_LT(base.size() + 8, kLongestFittingFolder);
  const std::wstring fitting = base + std::wstring(kLongestFittingFolder - base.size(), L'f');
  const std::wstring onePast = base + std::wstring(kLongestFittingFolder + 1 - base.size(), L'g');
  ASSERT_EQ(fitting.size(), 242u);

  InstallFolder fits(fitting);
  fits.Configure(kNotInstalled);
  ASSERT_EQ(fits.LibraryPath().size(), kPathCapacity - 1);
  LoaderWatch watch(seam);
  EXPECT_EQ(TestDrivers(fitting), 0u);
  EXPECT_EQ(Install(fitting), 0u);
  EXPECT_EQ(watch.loads().size(), 3u);
  const std::vector<StandinCall> calls = fits.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["package"], Utf8(fits.PackagePath()));

  struct Row {
    const char* name;
    std::wstring folder;
    bool joined;  // reaches PathCombineW, which refuses it (one join per action)
  };
  const Row rows[] = {
      {"one unit past", onePast, true},
      {"far past", base + std::wstring(1000, L'h'), false},
      {"drive folder of 259: fits, the join does not", L"X:\\" + std::wstring(kPathCapacity - 4, L'j'), true},
      {"drive folder of 260: past the buffer", L"X:\\" + std::wstring(kPathCapacity - 3, L'k'), false},
      {"past the buffer on its own", std::wstring(kPathCapacity, L'i'), false}};
  seam.Record<imp::PathCombineW>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoaderWatch rowWatch(seam);
    installer.writes.clear();
    record::SetReboot(1);
    const std::size_t joinsBefore = seam.CallCount<imp::PathCombineW>();
    EXPECT_EQ(TestDrivers(row.folder), kFailure);
    EXPECT_EQ(Install(row.folder), kFailure);
    EXPECT_EQ(Install(row.folder, true), kFailure);
    EXPECT_EQ(seam.CallCount<imp::PathCombineW>() - joinsBefore, row.joined ? 3u : 0u);
    EXPECT_TRUE(rowWatch.loads().empty());
    EXPECT_TRUE(installer.writes.empty());
    EXPECT_EQ(record::Reboot(), std::optional<DWORD>(1));  // a failed probe leaves it alone
  }
}

// Each path is joined into its own buffer; a join that fails loads nothing.
TEST_F(DriverPaths, FailedJoin) {
  InstallFolder folder(scratch.path() / L"Quillmere");
  folder.Configure(kNotInstalled);
  seam.Record<imp::PathCombineW>();  // (buffer, folder, leaf)
  const auto& joins = seam.Calls<imp::PathCombineW>();
  const std::wstring text = folder.root().wstring();

  EXPECT_EQ(Install(text), 0u);
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[0].arg<2>(), L"Bin\\cbfsinst.dll");
  EXPECT_EQ(joins[1].arg<2>(), L"Bin\\cbfs.cab");
  EXPECT_EQ(joins[2].arg<2>(), L"Bin\\cbfsinst.dll");
  EXPECT_NE(joins[1].arg<0>(), joins[2].arg<0>());
  for (const auto& join : joins) EXPECT_EQ(join.arg<1>(), text);

  struct Row {
    const char* name;
    size_t failFrom;
    size_t loads;
    std::optional<DWORD> reboot;
  };
  const Row rows[] = {{"probe's join", 1, 0, 1}, {"package join", 2, 1, 0}, {"install's library join", 3, 1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    folder.Configure(kNotInstalled);
    folder.ClearCalls();
    record::SetReboot(1);
    seam.ClearRecords();
    seam.Fail<imp::PathCombineW>(qmtest::CallsFrom{static_cast<int>(row.failFrom)});
    LoaderWatch watch(seam);
    EXPECT_EQ(Install(text), kFailure);
    EXPECT_EQ(watch.loads().size(), row.loads);
    EXPECT_EQ(record::Reboot(), row.reboot);
    for (const StandinCall& call : folder.Calls()) EXPECT_NE(call.entry, "InstallW");
  }
  seam.ClearRecords();
  seam.Fail<imp::PathCombineW>(qmtest::kEveryCall);
  EXPECT_EQ(TestDrivers(text), kFailure);
  EXPECT_EQ(joins.size(), 1u);
  EXPECT_TRUE(installer.writes.empty());
}

}  // namespace
}  // namespace qmtest::driver
