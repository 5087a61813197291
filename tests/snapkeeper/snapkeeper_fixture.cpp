#include "snapkeeper_fixture.h"

#include <algorithm>
#include <cstring>

namespace qmtest::snapkeeper {

Snapkeeper::Snapkeeper() : comInit_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
  // Every call the seam sees on the test's thread, failed or not.
  seam_.Watch<qmtest::imp::OutputDebugStringW>([this](const qmtest::CallOf<qmtest::imp::OutputDebugStringW>& call) {
    messages.push_back({call.arg<0>(), StandinVssCallCount(), Counters()});
  });
  seam_.Watch<qmtest::imp::HeapAlloc>([this](const qmtest::CallOf<qmtest::imp::HeapAlloc>& call) {
    allocations.push_back({call.result, call.arg<2>(), call.arg<1>()});
  });
  seam_.Watch<qmtest::imp::HeapFree>([this](const qmtest::CallOf<qmtest::imp::HeapFree>& call) {
    frees.push_back({call.arg<2>(), 0, call.arg<1>()});
    events.push_back({kVssNone, call.arg<2>()});
  });
  StandinVssReset();
  StandinVssSetObserver(&Observe, this);
}

Snapkeeper::~Snapkeeper() {
  // The messages are the ones recorded above; what a test expected it took from `messages`.
  (void)seam_.TakeDebugOutput();
  EXPECT_TRUE(messages.empty()) << "debugger output that the test did not expect: "
                                << testing::PrintToString(TextsOf(messages));
  StandinVssReset();
  if (SUCCEEDED(comInit_)) CoUninitialize();
}

std::vector<std::wstring> TextsOf(const std::vector<Message>& messages) {
  std::vector<std::wstring> texts;
  for (const Message& message : messages) texts.push_back(message.text);
  return texts;
}

void WINAPI Snapkeeper::Observe(const StandinVssCall* call, void* context) {
  auto* self = static_cast<Snapkeeper*>(context);
  const void* block = call->method == kVssFreeSnapshotProperties ? call->in : nullptr;
  self->events.push_back({call->method, block});
}

std::vector<StandinVssCall> Snapkeeper::Calls(UINT from) const {
  std::vector<StandinVssCall> calls;
  StandinVssCall call{};
  for (UINT i = from; StandinVssGetCall(i, &call); ++i) calls.push_back(call);
  return calls;
}

std::vector<StandinVssMethod> Snapkeeper::Methods(UINT from) const {
  std::vector<StandinVssMethod> methods;
  for (const StandinVssCall& call : Calls(from)) methods.push_back(call.method);
  return methods;
}

StandinVssCounters Snapkeeper::Counters() const {
  StandinVssCounters counters{};
  StandinVssGetCounters(&counters);
  return counters;
}

StandinVssCall Snapkeeper::First(StandinVssMethod method, UINT from) const {
  for (const StandinVssCall& call : Calls(from)) {
    if (call.method == method) return call;
  }
  ADD_FAILURE() << "no call of " << Name(method);
  return StandinVssCall{};
}

std::size_t Snapkeeper::LiveBlocks() const {
  std::vector<const void*> live;
  for (const HeapCall& a : allocations) {
    if (a.block != nullptr) live.push_back(a.block);
  }
  for (const HeapCall& f : frees) {
    auto it = std::find(live.begin(), live.end(), f.block);
    if (it != live.end()) live.erase(it);
  }
  return live.size();
}

void Snapkeeper::ExpectNothingLeft(const std::string& label) const {
  SCOPED_TRACE(label);
  const StandinVssCounters c = ExpectStandinHoldsNothing(label);
  EXPECT_EQ(c.unexpectedCalls, 0);
  EXPECT_EQ(LiveBlocks(), 0u);
}

void Snapkeeper::ExpectPreparableAgain(SnapshotHandle* handle, UINT failedRequester, const std::string& label) {
  SCOPED_TRACE(label);
  const UINT from = StandinVssCallCount();
  EXPECT_EQ(prepare(handle), S_OK);
  const std::vector<StandinVssMethod> again = Methods(from);
  EXPECT_EQ(again, SuccessfulSequence()) << Describe(again);
  const UINT requester = First(kVssCreate, from).requester;
  EXPECT_NE(requester, 0u);
  EXPECT_NE(requester, failedRequester);
  EXPECT_NE(getVolumeRoot(handle), nullptr);
  destroySnapshot(handle);
}

const std::vector<StandinVssMethod>& SuccessfulSequence() {
  static const std::vector<StandinVssMethod> sequence = {
      kVssCreate,           kVssInitializeForBackup, kVssGatherWriterMetadata, kVssWaitGather,
      kVssOperationRelease, kVssStartSnapshotSet,    kVssAddToSnapshotSet,     kVssSetBackupState,
      kVssPrepareForBackup, kVssWaitPrepare,         kVssOperationRelease,     kVssDoSnapshotSet,
      kVssWaitSnapshot,     kVssOperationRelease,    kVssGetSnapshotProperties};
  return sequence;
}

std::string Name(StandinVssMethod method) {
  const WCHAR* wide = StandinVssMethodName(method);
  std::string text;
  for (const WCHAR* p = wide; *p != L'\0'; ++p) text.push_back(static_cast<char>(*p));
  return text;
}

std::string Describe(const std::vector<StandinVssMethod>& methods) {
  std::string text;
  for (StandinVssMethod m : methods) text += (text.empty() ? "" : ", ") + Name(m);
  return text;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool IsNullGuid(const GUID& id) { return SameGuid(id, GUID{}); }

}  // namespace qmtest::snapkeeper
