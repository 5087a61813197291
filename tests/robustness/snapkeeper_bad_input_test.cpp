// Volume names the subsystem tests do not try (they go up to 259 characters and the empty name,
// see SnapkeeperSequence.TheVolumeNameIsCopiedAndHandedOnUnchanged): the name is copied whole,
// handed on unchanged whatever its length or content, and nothing is left behind.
#include <windows.h>
#include <objbase.h>
#include <vss.h>

#include <gtest/gtest.h>

#include <string>

#include "snapkeeper.h"
#include "snapkeeper_fixture.h"
#include "standin_vss.h"
#include "import_seam.h"
#include "test_env.h"

namespace {

TEST(RobustSnapkeeperBadInput, VolumeNames) {
  struct Row {
    const char* label;
    std::wstring name;
  };
  const Row rows[] = {
      {"32767 characters", std::wstring(32767, L'v')},
      {"32767 characters of a path", L"\\\\?\\" + std::wstring(32763, L'p')},
      {"a relative path with dots", L"..\\..\\Windows"},
      {"a device path", L"\\\\.\\PhysicalDrive0"},
      {"blanks only", L"   "},
      {"characters outside the BMP", L"\xD83D\xDE00:\\"},
      {"a lone surrogate", L"\xD800"},
  };
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    qmtest::LoadedDll dll{L"snapkeeper.dll"};
    qmtest::Seam seam{dll.get()};  // and nothing on the debugger output: every name is taken
    const auto [newSnapshot, prepare, getVolumeRoot, destroySnapshot] = qmtest::snapkeeper::Exports(dll);
    (void)getVolumeRoot;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      StandinVssReset();
      std::wstring caller = row.name;
      SnapshotHandle* handle = newSnapshot(caller.c_str());
      ASSERT_NE(handle, nullptr);
      caller.assign(caller.size(), L'#');  // the caller's text is not referred to afterwards

      const HRESULT prepared = prepare(handle);
      bool handedOn = false;
      StandinVssCall call{};
      for (UINT i = 0; StandinVssGetCall(i, &call); ++i) {
        if (call.method != kVssAddToSnapshotSet) continue;
        // The library's copy is still alive: compare all of it, not the record's first 260.
        handedOn = std::wstring(static_cast<const WCHAR*>(call.in)) == row.name;
      }
      EXPECT_TRUE(handedOn);
      EXPECT_EQ(prepared, S_OK);  // the stand-in takes any name
      destroySnapshot(handle);
      StandinVssCounters c{};
      StandinVssGetCounters(&c);
      EXPECT_EQ(c.liveRequesters + c.liveOperations + c.liveSnapshots + c.liveHeapBlocks, 0);
    }
    StandinVssReset();
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
