// Ten thousand handle lives of snapkeeper.dll against the stand-in VSS service: nothing grows.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "leak_loop.h"
#include "snapkeeper.h"
#include "snapkeeper_fixture.h"
#include "standin_holds_nothing.h"
#include "standin_vss.h"
#include "test_env.h"

namespace {

TEST(RobustSnapkeeperLeak, TenThousandHandleLives) {
  // The DLL and the seam live in the inner block, so both are gone before CoUninitialize ends COM
  // on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    qmtest::LoadedDll dll{L"snapkeeper.dll"};
    const auto [newSnapshot, prepare, getVolumeRoot, destroySnapshot] = qmtest::snapkeeper::Exports(dll);
    qmtest::Seam seam{dll.get()};
    StandinVssReset();
    StandinVssSetRecording(FALSE);  // counts only: ten thousand lives of records would be the growth

    const qmtest::robust::Growth growth = qmtest::robust::RunLeakLoop(seam, [&]() -> std::string {
      SnapshotHandle* handle = newSnapshot(L"C:\\");
      // A null handle never reaches Prepare; E_POINTER only fills the result, since the null
      // itself is reported first below.
      const HRESULT prepared = handle != nullptr ? prepare(handle) : E_POINTER;
      const bool rooted = prepared == S_OK && getVolumeRoot(handle) != nullptr;
      // Runs before any check returns, so a failed life gives its handle back too. From here on
      // the handle is only compared with null.
      destroySnapshot(handle);
      if (handle == nullptr) return "NewSnapshot gave null";
      if (prepared != S_OK) return "Prepare gave " + std::to_string(static_cast<unsigned long>(prepared));
      if (!rooted) return "GetVolumeRoot gave null";
      // A life that succeeds writes nothing.
      if (!seam.TakeDebugOutput().empty()) return "wrote to the debugger output";
      return {};
    });
    qmtest::robust::ReportLeakLoop("snapkeeper handle lives", growth, seam);

    const StandinVssCounters c = qmtest::snapkeeper::ExpectStandinHoldsNothing("after the leak loop");
    EXPECT_GE(c.requestersCreated, qmtest::robust::kLeakLoopRuns);
    StandinVssReset();
  }
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
