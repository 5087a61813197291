// Every import of snapkeeper.dll failing, call by call, over a whole handle life:
// NewSnapshot, Prepare, GetVolumeRoot, DestroySnapshot. The failing VSS methods themselves (steps
// 2 to 12 and DeleteSnapshots) are the stand-in's to fail; tests/snapkeeper/prepare_failure_test.cpp
// covers each of them with the same "nothing left" counts.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "fault_injection.h"
#include "fault_runner.h"
#include "snapkeeper.h"
#include "standin_holds_nothing.h"
#include "standin_vss.h"
#include "test_env.h"

namespace {

// What a run gives when NewSnapshot returned null: no HRESULT, so a value none can take.
constexpr long long kNoHandle = -1LL << 40;
constexpr wchar_t kVolume[] = L"C:\\";

constexpr char kHeapAlloc[] = "KERNEL32.DLL!HeapAlloc";
constexpr char kCreate[] = "VSSAPI.DLL!?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";

class RobustSnapkeeper : public ::testing::Test {
 protected:
  RobustSnapkeeper() : comInit_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) { StandinVssReset(); }
  ~RobustSnapkeeper() override {
    StandinVssReset();
    if (SUCCEEDED(comInit_)) CoUninitialize();
  }

  // One whole life of a handle; the result of Prepare, or kNoHandle.
  long long Life() {
    SnapshotHandle* handle = newSnapshot(kVolume);
    if (handle == nullptr) return kNoHandle;
    const HRESULT prepared = prepare(handle);
    const WCHAR* root = getVolumeRoot(handle);
    EXPECT_EQ(root != nullptr, prepared == S_OK) << "GetVolumeRoot after Prepare gave " << prepared;
    destroySnapshot(handle);
    return prepared;
  }

  static void NothingLeftInTheStandin(const std::string& label, long long /*result*/) {
    (void)sktest::ExpectStandinHoldsNothing(label);
  }

  HRESULT comInit_;
  qmtest::LoadedDll dll{L"snapkeeper.dll"};
  decltype(&::NewSnapshot) newSnapshot = dll.Export<decltype(&::NewSnapshot)>("NewSnapshot");
  decltype(&::Prepare) prepare = dll.Export<decltype(&::Prepare)>("Prepare");
  decltype(&::GetVolumeRoot) getVolumeRoot = dll.Export<decltype(&::GetVolumeRoot)>("GetVolumeRoot");
  decltype(&::DestroySnapshot) destroySnapshot = dll.Export<decltype(&::DestroySnapshot)>("DestroySnapshot");
  robust::Injector injector{dll.get()};
};

TEST_F(RobustSnapkeeper, EveryImportIsKnownToTheFaultTable) {
  std::string list;
  for (const auto& key : injector.Unknown()) list += " " + key;
  EXPECT_TRUE(injector.Unknown().empty()) << "imports without a fault rule:" << list;
}

TEST_F(RobustSnapkeeper, HandleLifeUnderEveryFailure) {
  robust::FaultPath path{"New, Prepare, GetVolumeRoot, Destroy", [] { StandinVssReset(); }, [this] { return Life(); },
                         S_OK, S_OK,
                         // The record, then the name copy: no handle. The identifier, then the
                         // properties record: that step fails with E_OUTOFMEMORY.
                         {{std::string(kHeapAlloc) + "#1", kNoHandle},
                          {std::string(kHeapAlloc) + "#2", kNoHandle},
                          {std::string(kHeapAlloc) + "#3", E_OUTOFMEMORY},
                          {std::string(kHeapAlloc) + "#4", E_OUTOFMEMORY},
                          {kCreate, E_ACCESSDENIED}},
                         NothingLeftInTheStandin};
  const robust::FaultSummary summary = robust::RunEveryFault(injector, path);
  EXPECT_GE(summary.cases, 4 + 1);  // every allocation and the requester's creation were failed
}

}  // namespace
