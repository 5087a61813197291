// Every step of Prepare failing, with negative and positive results, and the allocations it and
// NewSnapshot need failing: the one message, the result, what Cleanup undid, and a handle that
// is Fresh and can be prepared again.
#include <algorithm>

#include "snapkeeper_fixture.h"

namespace qmtest::snapkeeper {
namespace {

constexpr wchar_t kVolume[] = L"C:\\";
const HRESULT kNegative = static_cast<HRESULT>(0x80042302);  // VSS_E_UNEXPECTED
constexpr HRESULT kPositiveOne = 1;                          // S_FALSE
constexpr HRESULT kPositive = 0x00042309;                    // VSS_S_ASYNC_PENDING

struct Step {
  StandinVssMethod method;
  const wchar_t* message;
};

const Step kSteps[] = {
    {kVssCreate, L"Failed to CreateVssBackupComponents"},
    {kVssInitializeForBackup, L"Failed to InitializeForBackup"},
    {kVssGatherWriterMetadata, L"Failed to GatherWriterMetadata"},
    {kVssWaitGather, L"Failed to wait for writers"},
    {kVssStartSnapshotSet, L"Failed to StartSnapshotSet"},
    {kVssAddToSnapshotSet, L"Failed to AddToSnapshotSet"},
    {kVssSetBackupState, L"Failed to SetBackupState"},
    {kVssPrepareForBackup, L"Failed to PrepareForBackup"},
    {kVssWaitPrepare, L"Failed to wait for PrepareForBackup"},
    {kVssDoSnapshotSet, L"Failed to DoSnapshotSet"},
    {kVssWaitSnapshot, L"Failed to wait for DoShadowCopy"},
    {kVssGetSnapshotProperties, L"Failed to GetSnapshotProperties"},
};

bool IsWait(StandinVssMethod m) { return m == kVssWaitGather || m == kVssWaitPrepare || m == kVssWaitSnapshot; }

bool IsMaker(StandinVssMethod m) {
  return m == kVssGatherWriterMetadata || m == kVssPrepareForBackup || m == kVssDoSnapshotSet;
}

// The successful sequence up to the call that failed; a failed wait still releases its operation.
std::vector<StandinVssMethod> UpTo(StandinVssMethod failing) {
  const auto& all = SuccessfulSequence();
  auto end = std::find(all.begin(), all.end(), failing) + 1;
  if (IsWait(failing)) ++end;
  return {all.begin(), end};
}

// What comes between the failing call and its message: an object that the call handed out
// although it failed (a failing call that did its work) goes back at once.
std::vector<StandinVssMethod> HandedOutAnyway(StandinVssMethod failing, bool didWork) {
  if (didWork && IsMaker(failing)) return {kVssOperationRelease};
  return {};
}

// What Cleanup calls, by the step that failed. A failing CreateVssBackupComponents leaves no
// Cleanup, only the release of a requester that it handed out anyway.
std::vector<StandinVssMethod> CleanupFor(StandinVssMethod failing, bool didWork) {
  if (failing == kVssCreate)
    return didWork ? std::vector<StandinVssMethod>{kVssRelease} : std::vector<StandinVssMethod>{};
  if (failing <= kVssWaitGather) return {kVssRelease};
  if (failing <= kVssWaitSnapshot) return {kVssDeleteSnapshots, kVssRelease};
  return {kVssFreeSnapshotProperties, kVssDeleteSnapshots, kVssRelease};
}

std::vector<StandinVssMethod> Joined(std::vector<StandinVssMethod> a, const std::vector<StandinVssMethod>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using SnapkeeperFailure = Snapkeeper;

// Each step fails either before doing anything or after doing its work (outputs written, objects
// handed out, the snapshot taken), as a call returning a positive code may well have done.
TEST_F(SnapkeeperFailure, EveryStepFailingWritesItsMessageAndCleansUp) {
  for (const Step& step : kSteps) {
    for (HRESULT code : {kNegative, kPositiveOne, kPositive}) {
      for (BOOL didWork : {FALSE, TRUE}) {
        const std::string label = Name(step.method) + " failing with " + std::to_string(code) +
                                  (didWork ? " after its work" : " before its work");
        SCOPED_TRACE(label);
        StandinVssReset();
        messages.clear();
        allocations.clear();
        frees.clear();

        SnapshotHandle* handle = newSnapshot(kVolume);
        ASSERT_NE(handle, nullptr);
        StandinVssFailNext(step.method, code, didWork);

        EXPECT_EQ(prepare(handle), code);

        const std::vector<StandinVssMethod> failedPart =
            Joined(UpTo(step.method), HandedOutAnyway(step.method, didWork != FALSE));
        EXPECT_EQ(Methods(), Joined(failedPart, CleanupFor(step.method, didWork != FALSE))) << Describe(Methods());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, step.message);
        // The message comes after the failing call (and its operation's release), before Cleanup.
        EXPECT_EQ(messages[0].callsSoFar, failedPart.size());
        EXPECT_EQ(messages[0].counters.liveOperations, 0);
        messages.clear();

        const std::vector<StandinVssCall> calls = Calls();
        for (const StandinVssCall& call : calls) {
          if (call.method == kVssOperationRelease) {
            EXPECT_EQ(call.refs, 0u);
          }
        }
        if (step.method >= kVssStartSnapshotSet) {
          // Whatever the shared buffer holds by now: zeros, the set's identifier or the snapshot's.
          GUID held{};
          for (const StandinVssCall& call : calls) {
            if (call.method == kVssStartSnapshotSet || call.method == kVssAddToSnapshotSet) held = call.idOut;
          }
          if (step.method == kVssStartSnapshotSet) {
            EXPECT_EQ(IsNullGuid(held), didWork == FALSE);
          }
          if (step.method == kVssAddToSnapshotSet) {
            EXPECT_TRUE(
                SameGuid(held, didWork ? First(kVssAddToSnapshotSet).idOut : First(kVssStartSnapshotSet).idOut));
          }
          const StandinVssCall del = First(kVssDeleteSnapshots);
          EXPECT_TRUE(SameGuid(del.id, held));
          EXPECT_EQ(del.args[0], VSS_OBJECT_SNAPSHOT);
          EXPECT_EQ(del.args[1], TRUE);
          EXPECT_EQ(del.args[2], 0) << "deleted count preset";
          // A snapshot exists to delete only once DoSnapshotSet has done its work.
          const bool taken = step.method > kVssDoSnapshotSet || (step.method == kVssDoSnapshotSet && didWork);
          EXPECT_EQ(del.args[3], taken ? 1 : 0);
        }
        if (step.method == kVssGetSnapshotProperties) {
          EXPECT_EQ(First(kVssFreeSnapshotProperties).in, First(kVssGetSnapshotProperties).out);
        }
        UINT failedRequester = calls[0].requester;
        if (step.method != kVssCreate || didWork) {
          EXPECT_NE(failedRequester, 0u);
          EXPECT_EQ(calls.back().method, kVssRelease);
          EXPECT_EQ(calls.back().refs, 0u);
        }

        // Fresh: only the record and its name copy remain.
        EXPECT_EQ(getVolumeRoot(handle), nullptr);
        EXPECT_EQ(LiveBlocks(), 2u);
        (void)ExpectStandinHoldsNothing(label);

        messages.clear();
        ExpectPreparableAgain(handle, failedRequester, label);
        EXPECT_TRUE(messages.empty());
        ExpectNothingLeft(label);
      }
    }
  }
}

// A GetSnapshotProperties that fills the record and still fails: Cleanup gives the strings back
// through the VSS routine before freeing the record.
TEST_F(SnapkeeperFailure, PropertiesFilledByAFailingCallAreStillFreed) {
  SnapshotHandle* handle = newSnapshot(kVolume);
  ASSERT_NE(handle, nullptr);
  StandinVssFailNext(kVssGetSnapshotProperties, kNegative, TRUE);
  EXPECT_EQ(prepare(handle), kNegative);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, L"Failed to GetSnapshotProperties");
  EXPECT_EQ(messages[0].counters.liveHeapBlocks, 4) << "the stand-in filled four strings";
  messages.clear();
  // Given back by the failing Prepare itself, not left for DestroySnapshot.
  EXPECT_EQ(Counters().liveHeapBlocks, 0);
  EXPECT_EQ(Counters().badFrees, 0);
  EXPECT_EQ(LiveBlocks(), 2u) << "only the record and its name copy";
  EXPECT_EQ(getVolumeRoot(handle), nullptr);
  destroySnapshot(handle);
  ExpectNothingLeft("after DestroySnapshot");
}

TEST_F(SnapkeeperFailure, AllocationsThatFail) {
  struct Row {
    const char* label;
    bool inNewSnapshot;      // else in Prepare
    int allocation;          // which HeapAlloc of that call fails
    SIZE_T size;             // and the size it asked for
    HRESULT result;          // Prepare's result
    const wchar_t* message;  // Prepare's one message
    std::vector<StandinVssMethod> methods;
  };
  const auto& all = SuccessfulSequence();
  const std::vector<StandinVssMethod> beforeStart(all.begin(), std::find(all.begin(), all.end(), kVssStartSnapshotSet));
  const std::vector<StandinVssMethod> beforeProperties(all.begin(), all.end() - 1);
  const Row rows[] = {
      {"record", true, 1, 4 * sizeof(void*), S_OK, nullptr, {}},
      {"name copy", true, 2, sizeof(kVolume), S_OK, nullptr, {}},
      {"snapshotId", false, 1, sizeof(GUID), E_OUTOFMEMORY, L"Failed to StartSnapshotSet",
       Joined(beforeStart, {kVssRelease})},
      {"properties", false, 2, sizeof(VSS_SNAPSHOT_PROP), E_OUTOFMEMORY, L"Failed to GetSnapshotProperties",
       Joined(beforeProperties, {kVssDeleteSnapshots, kVssRelease})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    StandinVssReset();
    messages.clear();
    allocations.clear();
    frees.clear();
    if (row.inNewSnapshot) {
      seam_.Fail<qmtest::imp::HeapAlloc>(row.allocation);  // the n-th from now gives null
      EXPECT_EQ(newSnapshot(kVolume), nullptr);
      ASSERT_EQ(allocations.size(), static_cast<std::size_t>(row.allocation));
      EXPECT_EQ(allocations.back().size, row.size);
      EXPECT_EQ(LiveBlocks(), 0u) << "nothing left allocated";
      EXPECT_EQ(StandinVssCallCount(), 0u);
      EXPECT_TRUE(messages.empty());
      continue;
    }
    SnapshotHandle* handle = newSnapshot(kVolume);
    ASSERT_NE(handle, nullptr);
    const std::size_t before = allocations.size();
    seam_.Fail<qmtest::imp::HeapAlloc>(row.allocation);  // the n-th from now gives null
    EXPECT_EQ(prepare(handle), row.result);
    ASSERT_EQ(allocations.size(), before + row.allocation);
    EXPECT_EQ(allocations.back().size, row.size);
    EXPECT_EQ(Methods(), row.methods) << Describe(Methods());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, row.message);
    EXPECT_EQ(getVolumeRoot(handle), nullptr);
    EXPECT_EQ(LiveBlocks(), 2u);
    const UINT failedRequester = First(kVssCreate).requester;
    messages.clear();
    ExpectPreparableAgain(handle, failedRequester, row.label);
    ExpectNothingLeft(row.label);
  }
}

}  // namespace
}  // namespace qmtest::snapkeeper
