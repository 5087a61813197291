// Every import of snapkeeper.dll failing, call by call, over a whole handle life:
// NewSnapshot, Prepare, GetVolumeRoot, DestroySnapshot. The failing VSS methods themselves (steps
// 2 to 12 and DeleteSnapshots) are the stand-in's to fail; tests/snapkeeper/prepare_failure_test.cpp
// covers each of them with the same "nothing left" counts.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "fault_runner.h"
#include "snapkeeper.h"
#include "snapkeeper_fixture.h"
#include "standin_holds_nothing.h"
#include "standin_vss.h"
#include "test_env.h"

namespace {

// What a run gives when NewSnapshot returned null: no HRESULT, so a value none can take.
constexpr long long kNoHandle = -1LL << 40;
constexpr wchar_t kVolume[] = L"C:\\";

const std::string kHeapAlloc = qmtest::imp::HeapAlloc::kName;
const std::string kCreate = qmtest::imp::CreateVssBackupComponents::kName;

// The one message of each step that can fail.
const std::wstring kStepMessages[] = {L"Failed to CreateVssBackupComponents",
                                      L"Failed to InitializeForBackup",
                                      L"Failed to GatherWriterMetadata",
                                      L"Failed to wait for writers",
                                      L"Failed to StartSnapshotSet",
                                      L"Failed to AddToSnapshotSet",
                                      L"Failed to SetBackupState",
                                      L"Failed to PrepareForBackup",
                                      L"Failed to wait for PrepareForBackup",
                                      L"Failed to DoSnapshotSet",
                                      L"Failed to wait for DoShadowCopy",
                                      L"Failed to GetSnapshotProperties"};

// A life writes nothing when nothing fails, and at most the one message of the step that failed.
void AtMostTheFailingStepsMessage(const std::string& label, const std::vector<std::wstring>& written) {
  if (label.find("[nothing failing]") != std::string::npos) {
    EXPECT_TRUE(written.empty()) << testing::PrintToString(written);
    return;
  }
  EXPECT_LE(written.size(), 1u) << testing::PrintToString(written);
  for (const std::wstring& text : written) {
    EXPECT_NE(std::find(std::begin(kStepMessages), std::end(kStepMessages), text), std::end(kStepMessages))
        << testing::PrintToString(text);
  }
}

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
    (void)qmtest::snapkeeper::ExpectStandinHoldsNothing(label);
  }

  HRESULT comInit_;
  qmtest::LoadedDll dll{L"snapkeeper.dll"};
  const qmtest::snapkeeper::Exports exports{dll};
  decltype(&::NewSnapshot) newSnapshot = exports.newSnapshot;
  decltype(&::Prepare) prepare = exports.prepare;
  decltype(&::GetVolumeRoot) getVolumeRoot = exports.getVolumeRoot;
  decltype(&::DestroySnapshot) destroySnapshot = exports.destroySnapshot;
  qmtest::Seam seam{dll.get()};
};

TEST_F(RobustSnapkeeper, EveryImportIsKnownToTheImportTable) {
  std::string list;
  for (const auto& key : seam.Unknown()) list += " " + key;
  EXPECT_TRUE(seam.Unknown().empty()) << "imports the table does not know:" << list;
}

TEST_F(RobustSnapkeeper, HandleLifeUnderEveryFailure) {
  qmtest::robust::FaultPath path{"New, Prepare, GetVolumeRoot, Destroy",
                                 [] { StandinVssReset(); },
                                 [this] { return Life(); },
                                 S_OK,
                                 S_OK,
                                 // The record, then the name copy: no handle. The identifier, then the
                                 // properties record: that step fails with E_OUTOFMEMORY.
                                 {{std::string(kHeapAlloc) + "#1", kNoHandle},
                                  {std::string(kHeapAlloc) + "#2", kNoHandle},
                                  {std::string(kHeapAlloc) + "#3", E_OUTOFMEMORY},
                                  {std::string(kHeapAlloc) + "#4", E_OUTOFMEMORY},
                                  {kCreate, E_ACCESSDENIED}},
                                 NothingLeftInTheStandin,
                                 AtMostTheFailingStepsMessage};
  const qmtest::robust::FaultSummary summary = qmtest::robust::RunEveryFault(seam, path);
  EXPECT_GE(summary.cases, 4 + 1);  // every allocation and the requester's creation were failed
}

}  // namespace
