// The frame at its platform boundary: the storage the property text gets (its exact size, its
// release on every path, no access past its end) and the work an action does or skips after
// the read, observed at the loader, Tool Help, mutex and launch imports without loading,
// ending or starting anything.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_installer.h"
#include "frame_boundary_fixture.h"
#include "import_seam.h"
#include "test_env.h"

namespace {

using qmtest::FakeInstaller;
using qmtest::frame::PlacedStorage;
using qmtest::frame::WorkWatch;
namespace imp = qmtest::imp;
using Action = UINT(__stdcall*)(MSIHANDLE);

constexpr UINT kFailure = ERROR_INSTALL_FAILURE;
// A folder the driver probe takes up: it is absolute, so the probe goes on to load the vendor
// library from it (a relative folder loads nothing). It holds no marker.
constexpr wchar_t kAbsoluteFolder[] = L"C:\\QmFrame";
constexpr wchar_t kLibraryUnderFolder[] = L"C:\\QmFrame\\Bin\\cbfsinst.dll";

class FrameBoundary : public ::testing::Test {
 protected:
  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  FakeInstaller installer{seam};
  PlacedStorage storage{seam};
  WorkWatch work{seam};

  UINT Run(const char* action, const std::wstring& value) {
    installer.reads.clear();
    installer.writes.clear();
    storage.Clear();
    work.Clear();
    const bool appDir = std::string(action) == "TestDrivers";
    installer.properties[appDir ? L"APPDIR" : L"CustomActionData"] = value;
    return dll.Export<Action>(action)(FakeInstaller::kHandle);
  }
};

const char* const kReadingActions[] = {"InstallDrivers", "InstallDriversAsPnP", "RestartExplorer", "StartClient",
                                       "TestDrivers"};

std::string Label(const char* action, const std::wstring& value) {
  return std::string(action) + " with " + testing::PrintToString(value);
}

// A text of n characters lives in exactly n + 1 characters of storage, released once on every
// path, and is never read or written past its terminator (the marker test included).
TEST_F(FrameBoundary, TextStorageIsExactReleasedOnceAndNeverOverrun) {
  const std::wstring values[] = {L"", L"N", L"O", L"NO", L"NX", L"NO ", std::wstring(1000, L'd')};
  for (const char* action : kReadingActions) {
    for (const std::wstring& value : values) {
      SCOPED_TRACE(Label(action, value));
      (void)Run(action, value);
      // The text is the first block; a body (the client start) may take its own after it.
      ASSERT_GE(storage.blocks.size(), 1u);
      EXPECT_EQ(storage.blocks[0].bytes, (value.size() + 1) * sizeof(wchar_t));
      for (const auto& block : storage.blocks) EXPECT_EQ(block.frees, 1);
      EXPECT_EQ(storage.foreignFrees, 0);
      EXPECT_EQ(storage.overruns, 0);
      ASSERT_EQ(installer.reads.size(), 2u);
      EXPECT_EQ(static_cast<const void*>(installer.reads[1].buffer), storage.blocks[0].data);
    }
  }
}

// A read that fails at either call, a value that grew in between, or storage that cannot be
// had: 1603, nothing written, no work started, and storage that was had is released.
TEST_F(FrameBoundary, FailedReadEndsTheActionBeforeItsWork) {
  struct Row {
    const char* name;
    std::optional<std::pair<size_t, UINT>> failRead;
    const wchar_t* grow;
    bool refuseStorage;
    size_t reads;
    size_t blocks;
  };
  const Row rows[] = {{"size query fails", std::pair<size_t, UINT>{1, ERROR_INVALID_HANDLE}, L"", false, 1, 0},
                      {"second call fails", std::pair<size_t, UINT>{2, ERROR_FUNCTION_FAILED}, L"", false, 2, 1},
                      {"value grew between the calls", std::nullopt, L"X", false, 2, 1},
                      {"no storage", std::nullopt, L"", true, 1, 0}};
  for (const Row& row : rows) {
    for (const char* action : kReadingActions) {
      SCOPED_TRACE(std::string(row.name) + ", " + action);
      seam.StopFailing<imp::MsiGetPropertyW>();
      if (row.failRead) seam.Fail<imp::MsiGetPropertyW>(static_cast<int>(row.failRead->first), row.failRead->second);
      installer.growAfterFirstRead = row.grow;
      storage.refuse = row.refuseStorage;
      // "NO" would let every action but TestDrivers succeed, had the read been taken; TestDrivers
      // would have loaded from the absolute folder.
      const bool appDir = std::string(action) == "TestDrivers";
      EXPECT_EQ(Run(action, appDir ? kAbsoluteFolder : L"NO"), kFailure);
      EXPECT_EQ(installer.reads.size(), row.reads);
      EXPECT_TRUE(installer.writes.empty());
      EXPECT_TRUE(work.loads.empty());
      EXPECT_EQ(work.snapshots, 0);
      EXPECT_EQ(work.clientStarts, 0);
      ASSERT_EQ(storage.blocks.size(), row.blocks);
      if (row.blocks == 1) {
        EXPECT_EQ(storage.blocks[0].frees, 1);
      }
      EXPECT_EQ(storage.allocations, row.refuseStorage ? 1 : static_cast<int>(row.blocks));
    }
  }
}

// A size query that already succeeds means the empty text: no storage, no second call, and
// the action goes on with "" (not the marker; for the driver actions an install folder, and a
// relative one, so the probe fails without loading anything where the marker would have let
// the install actions succeed).
TEST_F(FrameBoundary, SizeQuerySucceedingGivesTheEmptyText) {
  struct Row {
    const char* action;
    UINT result;
  };
  const Row rows[] = {{"InstallDrivers", kFailure},
                      {"InstallDriversAsPnP", kFailure},
                      {"RestartExplorer", 0u},
                      {"StartClient", 0u},
                      {"TestDrivers", kFailure}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    seam.Fail<imp::MsiGetPropertyW>(1, ERROR_SUCCESS);  // the size query answered, the installer not asked
    EXPECT_EQ(Run(row.action, L"NO"), row.result);
    EXPECT_EQ(installer.reads.size(), 1u);
    EXPECT_EQ(storage.allocations, 0);
    EXPECT_TRUE(work.loads.empty());
    EXPECT_EQ(work.snapshots, 0);
    EXPECT_EQ(work.clientStarts, 0);
    EXPECT_TRUE(installer.writes.empty());
  }
}

// The marker means "skip" to the install actions, "run" to RestartExplorer and StartClient,
// and nothing to TestDrivers, which probes every text as a folder. The probe shows as its load
// of the vendor library, which only an absolute folder reaches; any other text fails the
// probe without a load.
TEST_F(FrameBoundary, MarkerDecidesTheWorkOfEachAction) {
  const std::wstring values[] = {L"NO", L"no", L"No", L"nO", L"NO ", L" NO", L"NOT", L"N", L"O", L"", kAbsoluteFolder};
  for (const std::wstring& value : values) {
    const bool marker = value == L"NO";
    const bool absolute = value == kAbsoluteFolder;
    const std::vector<std::wstring> probeLoads =
        absolute ? std::vector<std::wstring>{kLibraryUnderFolder} : std::vector<std::wstring>{};
    struct Row {
      const char* action;
      UINT result;
      std::vector<std::wstring> loads;
      int snapshots;
      int clientStarts;
    };
    const Row rows[] = {{"InstallDrivers", marker ? 0u : kFailure, probeLoads, 0, 0},
                        {"InstallDriversAsPnP", marker ? 0u : kFailure, probeLoads, 0, 0},
                        {"RestartExplorer", 0u, {}, marker ? 1 : 0, 0},
                        {"StartClient", 0u, {}, 0, marker ? 1 : 0},
                        {"TestDrivers", kFailure, probeLoads, 0, 0}};
    for (const Row& row : rows) {
      SCOPED_TRACE(Label(row.action, value));
      EXPECT_EQ(Run(row.action, value), row.result);
      EXPECT_EQ(work.loads, row.loads);
      EXPECT_EQ(work.snapshots, row.snapshots);
      EXPECT_EQ(work.clientStarts, row.clientStarts);
      EXPECT_TRUE(installer.writes.empty());
      EXPECT_EQ(storage.overruns, 0);
    }
  }
}

// A reported length at the top of the DWORD range: length + 1 must not wrap to a capacity of
// 0 (or storage of 0 characters); the read fails without a second call and nothing overruns.
TEST_F(FrameBoundary, ReportedLengthAtTheTopOfTheRange) {
  seam.Record<imp::MsiGetPropertyW>();
  for (DWORD reported : {DWORD{0xFFFFFFFF}, DWORD{0xFFFFFFFE}}) {
    SCOPED_TRACE(reported);
    seam.ClearRecords();
    storage.Clear();
    storage.refuseAbove = 1 << 20;  // such storage cannot be had here
    auto read = seam.ScopedAnswer<imp::MsiGetPropertyW>([&](MSIHANDLE, LPCWSTR, LPWSTR, LPDWORD capacity) -> UINT {
      *capacity = reported;
      return ERROR_MORE_DATA;
    });
    EXPECT_EQ(dll.Export<Action>("StartClient")(FakeInstaller::kHandle), kFailure);
    const auto& reads = seam.Calls<imp::MsiGetPropertyW>();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].arg<3>().onEntry, 0u);
    EXPECT_EQ(storage.blocks.size(), 0u);
    EXPECT_EQ(storage.overruns, 0);
  }
}

}  // namespace
