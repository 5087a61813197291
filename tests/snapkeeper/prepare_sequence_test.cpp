// A successful Prepare and both kinds of DestroySnapshot, call by call and argument by argument,
// as the stand-in VSS service records them.
#include <fstream>
#include <iterator>
#include <sstream>

#include "snapkeeper_fixture.h"

namespace qmtest::snapkeeper {
namespace {

constexpr wchar_t kVolume[] = L"C:\\";
constexpr LONG kCopyBackup = 5;      // VSS_BT_COPY
constexpr LONG kSnapshotObject = 3;  // VSS_OBJECT_SNAPSHOT
constexpr DWORD kInfinite = 0xFFFFFFFF;
const HRESULT kAlreadyPrepared = static_cast<HRESULT>(0x800704DF);
constexpr SIZE_T kRecordSize = 4 * sizeof(void*);

using SnapkeeperSequence = Snapkeeper;

TEST_F(SnapkeeperSequence, PrepareMakesTheTwelveStepsWithTheirArguments) {
  SnapshotHandle* handle = newSnapshot(kVolume);
  ASSERT_NE(handle, nullptr);
  allocations.clear();
  ASSERT_EQ(prepare(handle), S_OK);
  EXPECT_TRUE(messages.empty());

  const std::vector<StandinVssCall> calls = Calls();
  ASSERT_EQ(Methods(), SuccessfulSequence()) << Describe(Methods());

  const StandinVssCall& create = calls[0];
  EXPECT_TRUE(create.outPreset) << "components not set to null before the call";
  const UINT requester = create.requester;
  for (const StandinVssCall& call : calls) {
    EXPECT_EQ(call.requester, requester) << Name(call.method);
    EXPECT_EQ(call.result, S_OK) << Name(call.method);
  }

  EXPECT_EQ(calls[1].in, nullptr) << "InitializeForBackup document";

  // Each asynchronous phase: its own operation, preset null, waited for without limit, then
  // released once, before the next step.
  for (std::size_t maker : {2u, 8u, 11u}) {
    const StandinVssCall& make = calls[maker];
    const StandinVssCall& wait = calls[maker + 1];
    const StandinVssCall& release = calls[maker + 2];
    EXPECT_TRUE(make.outPreset) << Name(make.method);
    EXPECT_EQ(wait.timeout, kInfinite) << Name(wait.method);
    EXPECT_EQ(release.object, wait.object) << Name(make.method);
    EXPECT_EQ(release.refs, 0u) << Name(make.method);
  }
  EXPECT_NE(calls[3].object, calls[9].object);
  EXPECT_NE(calls[9].object, calls[12].object);

  // One identifier buffer: zero-filled, the set id, then the snapshot id written over it.
  const StandinVssCall& start = calls[5];
  const StandinVssCall& add = calls[6];
  EXPECT_TRUE(IsNullGuid(start.idBefore));
  EXPECT_FALSE(IsNullGuid(start.idOut));
  EXPECT_EQ(add.out, start.out);
  EXPECT_TRUE(SameGuid(add.idBefore, start.idOut));
  EXPECT_FALSE(IsNullGuid(add.idOut));
  EXPECT_FALSE(SameGuid(add.idOut, start.idOut));
  EXPECT_TRUE(IsNullGuid(add.id)) << "provider must be GUID_NULL";
  EXPECT_STREQ(add.text, kVolume);

  const StandinVssCall& state = calls[7];
  EXPECT_EQ(state.args[0], 0) << "select components";
  EXPECT_EQ(state.args[1], 0) << "bootable system state";
  EXPECT_EQ(state.args[2], kCopyBackup);
  EXPECT_EQ(state.args[3], 0) << "partial file support";

  const StandinVssCall& props = calls[14];
  EXPECT_TRUE(SameGuid(props.id, add.idOut)) << "GetSnapshotProperties gets the snapshot id";
  EXPECT_TRUE(props.outPreset) << "properties record not zero-filled";

  // The two blocks Prepare allocates: the identifier, then the record, both zero-filled.
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].block, start.out);
  EXPECT_EQ(allocations[0].size, sizeof(GUID));
  EXPECT_EQ(allocations[1].block, props.out);
  EXPECT_EQ(allocations[1].size, sizeof(VSS_SNAPSHOT_PROP));
  for (const HeapCall& a : allocations) EXPECT_NE(a.flags & HEAP_ZERO_MEMORY, 0u);

  // The device path is the record's member, the same pointer every time.
  const auto* record = static_cast<const VSS_SNAPSHOT_PROP*>(props.out);
  const WCHAR* root = getVolumeRoot(handle);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, record->m_pwszSnapshotDeviceObject);
  EXPECT_EQ(getVolumeRoot(handle), root);
  EXPECT_EQ(std::wstring(root).rfind(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u);
  EXPECT_EQ(Counters().liveSnapshots, 1);
  EXPECT_EQ(Counters().liveRequesters, 1);
  EXPECT_EQ(Counters().liveOperations, 0);

  destroySnapshot(handle);
  ExpectNothingLeft("after DestroySnapshot");
}

TEST_F(SnapkeeperSequence, DestroyingAPreparedHandleTearsDownInOrder) {
  SnapshotHandle* handle = newSnapshot(kVolume);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(allocations.size(), 2u);
  const void* name = allocations[1].block;
  ASSERT_EQ(prepare(handle), S_OK);
  const StandinVssCall add = First(kVssAddToSnapshotSet);
  const StandinVssCall props = First(kVssGetSnapshotProperties);
  const UINT from = StandinVssCallCount();
  events.clear();

  destroySnapshot(handle);

  const std::vector<Event> expected = {
      {kVssFreeSnapshotProperties, props.out},
      {kVssNone, props.out},
      {kVssDeleteSnapshots, nullptr},
      {kVssNone, add.out},
      {kVssRelease, nullptr},
      {kVssNone, name},
      {kVssNone, handle},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].method, expected[i].method) << i << ": " << Name(events[i].method);
    EXPECT_EQ(events[i].block, expected[i].block) << i << ": " << Name(events[i].method);
  }

  const StandinVssCall del = First(kVssDeleteSnapshots, from);
  EXPECT_TRUE(SameGuid(del.id, add.idOut)) << "DeleteSnapshots gets the snapshot id";
  EXPECT_EQ(del.args[0], kSnapshotObject);
  EXPECT_EQ(del.args[1], TRUE) << "force delete";
  EXPECT_EQ(del.args[2], 0) << "deleted count preset";
  EXPECT_NE(del.out2[0], nullptr);
  EXPECT_NE(del.out2[1], nullptr);
  EXPECT_EQ(del.result, S_OK);
  EXPECT_EQ(del.args[3], 1) << "the snapshot was deleted";
  EXPECT_EQ(First(kVssRelease, from).refs, 0u);
  ExpectNothingLeft("after DestroySnapshot");
}

// Cleanup ignores what DeleteSnapshots answers: the identifier and the requester go regardless.
TEST_F(SnapkeeperSequence, AFailingDeleteSnapshotsDoesNotStopTheTeardown) {
  SnapshotHandle* handle = newSnapshot(kVolume);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(prepare(handle), S_OK);
  const UINT from = StandinVssCallCount();
  StandinVssFailNext(kVssDeleteSnapshots, VSS_E_OBJECT_NOT_FOUND, FALSE);
  destroySnapshot(handle);
  EXPECT_EQ(Methods(from),
            (std::vector<StandinVssMethod>{kVssFreeSnapshotProperties, kVssDeleteSnapshots, kVssRelease}))
      << Describe(Methods(from));
  EXPECT_TRUE(messages.empty());
  ExpectNothingLeft("after DestroySnapshot");
}

TEST_F(SnapkeeperSequence, DestroyingAFreshHandleMakesNoVssCall) {
  SnapshotHandle* handle = newSnapshot(kVolume);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[0].block, handle);
  EXPECT_EQ(allocations[0].size, kRecordSize);
  EXPECT_EQ(allocations[1].size, sizeof(kVolume));
  EXPECT_EQ(getVolumeRoot(handle), nullptr);

  destroySnapshot(handle);
  EXPECT_EQ(StandinVssCallCount(), 0u);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].block, allocations[1].block) << "the name copy first";
  EXPECT_EQ(frees[1].block, handle);
  EXPECT_TRUE(messages.empty());
}

TEST_F(SnapkeeperSequence, NullHandlesAndASecondPrepareAreRefusedWithoutVssCalls) {
  // No volume name, no handle: nothing is allocated (and nothing is read through the null).
  EXPECT_EQ(newSnapshot(nullptr), nullptr);
  EXPECT_EQ(prepare(nullptr), E_POINTER);
  EXPECT_EQ(getVolumeRoot(nullptr), nullptr);
  destroySnapshot(nullptr);
  EXPECT_EQ(StandinVssCallCount(), 0u);
  EXPECT_TRUE(frees.empty());
  EXPECT_TRUE(allocations.empty());

  SnapshotHandle* handle = newSnapshot(kVolume);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(prepare(handle), S_OK);
  const WCHAR* root = getVolumeRoot(handle);
  const UINT calls = StandinVssCallCount();
  const std::size_t freed = frees.size();
  const std::size_t allocated = allocations.size();

  EXPECT_EQ(prepare(handle), kAlreadyPrepared);
  EXPECT_EQ(StandinVssCallCount(), calls);
  EXPECT_EQ(frees.size(), freed);
  EXPECT_EQ(allocations.size(), allocated);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(getVolumeRoot(handle), root);
  EXPECT_EQ(Counters().liveSnapshots, 1);

  destroySnapshot(handle);
  ExpectNothingLeft("after DestroySnapshot");
}

TEST_F(SnapkeeperSequence, TheVolumeNameIsCopiedAndHandedOnUnchanged) {
  struct Row {
    const char* label;
    std::wstring name;
    HRESULT addResult;  // what the stand-in's AddToSnapshotSet answers for it
  };
  const Row rows[] = {
      {"drive", L"C:\\", S_OK},
      {"volume guid", L"\\\\?\\Volume{6a0c1f4e-1b2d-4c3e-9f00-0123456789ab}\\", S_OK},
      {"one character", L"D", S_OK},
      {"empty", L"", VSS_E_OBJECT_NOT_FOUND},
      {"long", std::wstring(MAX_PATH - 1, L'v'), S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    StandinVssReset();
    StandinVssSetObserver(nullptr, nullptr);
    allocations.clear();
    frees.clear();
    std::wstring caller = row.name;
    SnapshotHandle* handle = newSnapshot(caller.c_str());
    ASSERT_NE(handle, nullptr);
    // The record, then (length + 1) UTF-16 units for the copy and its terminator.
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[1].size, (row.name.size() + 1) * sizeof(WCHAR));
    // The caller's string is not referred to after NewSnapshot.
    std::fill(caller.begin(), caller.end(), L'#');
    caller = std::wstring();

    EXPECT_EQ(prepare(handle), row.addResult);
    const StandinVssCall add = First(kVssAddToSnapshotSet);
    EXPECT_EQ(add.result, row.addResult);
    EXPECT_EQ(std::wstring(static_cast<const WCHAR*>(add.in)), row.name);
    destroySnapshot(handle);
    ExpectNothingLeft(row.label);
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, L"Failed to AddToSnapshotSet");
  messages.clear();
}

// Handles share nothing: each has its own requester and snapshot, and destroying one leaves the
// other's snapshot and device path alone.
TEST_F(SnapkeeperSequence, TwoHandlesKeepTheirOwnSnapshots) {
  SnapshotHandle* first = newSnapshot(L"C:\\");
  SnapshotHandle* second = newSnapshot(L"D:\\");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(prepare(first), S_OK);
  const UINT secondFrom = StandinVssCallCount();
  ASSERT_EQ(prepare(second), S_OK);
  EXPECT_NE(First(kVssCreate).requester, First(kVssCreate, secondFrom).requester);
  EXPECT_STREQ(First(kVssAddToSnapshotSet, secondFrom).text, L"D:\\");
  const StandinVssCall firstSnapshot = First(kVssAddToSnapshotSet);

  const WCHAR* firstRoot = getVolumeRoot(first);
  const std::wstring secondRoot = getVolumeRoot(second);
  ASSERT_NE(firstRoot, nullptr);
  EXPECT_NE(std::wstring(firstRoot), secondRoot);
  EXPECT_EQ(Counters().liveRequesters, 2);
  EXPECT_EQ(Counters().liveSnapshots, 2);

  const UINT destroyFrom = StandinVssCallCount();
  destroySnapshot(second);
  EXPECT_EQ(Methods(destroyFrom),
            (std::vector<StandinVssMethod>{kVssFreeSnapshotProperties, kVssDeleteSnapshots, kVssRelease}))
      << Describe(Methods(destroyFrom));
  EXPECT_EQ(getVolumeRoot(first), firstRoot);
  EXPECT_EQ(Counters().liveRequesters, 1);
  EXPECT_EQ(Counters().liveSnapshots, 1);

  const UINT lastFrom = StandinVssCallCount();
  destroySnapshot(first);
  EXPECT_TRUE(SameGuid(First(kVssDeleteSnapshots, lastFrom).id, firstSnapshot.idOut));
  EXPECT_TRUE(messages.empty());
  ExpectNothingLeft("after both DestroySnapshot calls");
}

// The stand-in's folder snapshots, as the demo uses them: the device path shows the files as they
// were at DoSnapshotSet while the live ones change, and goes away with the snapshot.
TEST_F(SnapkeeperSequence, AFolderSnapshotKeepsTheOldContent) {
  qmtest::ScopedTempDir volume(L"skvolume");
  const auto live = volume.path() / L"notes.txt";
  std::ofstream(live, std::ios::binary) << "before";

  SnapshotHandle* handle = newSnapshot(volume.path().c_str());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(prepare(handle), S_OK);
  std::ofstream(live, std::ios::binary | std::ios::trunc) << "after";

  const std::filesystem::path root = getVolumeRoot(handle);
  std::ifstream frozen(root / L"notes.txt", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(frozen)), std::istreambuf_iterator<char>());
  frozen.close();
  EXPECT_EQ(content, "before");
  destroySnapshot(handle);
  EXPECT_FALSE(std::filesystem::exists(root));
  ExpectNothingLeft("after DestroySnapshot");
}

}  // namespace
}  // namespace qmtest::snapkeeper
