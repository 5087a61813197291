// Ten thousand handle lives of snapkeeper.dll against the stand-in VSS service: nothing grows.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "leak_loop.h"
#include "snapkeeper.h"
#include "snapkeeper_fixture.h"
#include "standin_holds_nothing.h"
#include "standin_vss.h"
#include "test_env.h"

namespace {

TEST(RobustSnapkeeperLeak, TenThousandHandleLives) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    qmtest::LoadedDll dll{L"snapkeeper.dll"};
    const auto [newSnapshot, prepare, getVolumeRoot, destroySnapshot] = qmtest::snapkeeper::Exports(dll);
    qmtest::Seam seam{dll.get()};
    StandinVssReset();
    StandinVssSetRecording(FALSE);  // counts only: ten thousand lives of records would be the growth

    int wrong = 0;
    const qmtest::robust::Growth growth = qmtest::robust::RunLeakLoop(seam, [&] {
      SnapshotHandle* handle = newSnapshot(L"C:\\");
      if (handle == nullptr || prepare(handle) != S_OK || getVolumeRoot(handle) == nullptr) ++wrong;
      destroySnapshot(handle);
      if (!seam.TakeDebugOutput().empty()) ++wrong;  // a life that succeeds writes nothing
    });
    std::printf("[ leak     ] snapkeeper handle lives: %d in %.2f s, handles %s, modules %+lld, DLL blocks %zu\n",
                qmtest::robust::kLeakLoopRuns, growth.seconds, qmtest::robust::HandleGrowthText(growth).c_str(),
                growth.modules, growth.dllBlocks);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(growth.handles.has_value()) << "the handles were not counted";
    if (growth.handles) {
      EXPECT_LE(*growth.handles, 0);
    }
    EXPECT_LE(growth.modules, 0);
    EXPECT_TRUE(seam.tally().Empty()) << seam.tally().Describe();
    EXPECT_TRUE(seam.tally().StrayReleases().empty()) << seam.tally().Describe();

    const StandinVssCounters c = qmtest::snapkeeper::ExpectStandinHoldsNothing("after the leak loop");
    EXPECT_GE(c.requestersCreated, qmtest::robust::kLeakLoopRuns);
    StandinVssReset();
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
