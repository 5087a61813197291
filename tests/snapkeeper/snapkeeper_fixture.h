// What every snapkeeper test stands on: the real DLL loaded as the backup client loads it, COM
// initialised by the test (the library never does), the stand-in VSS service reset, and the
// library's debugger output and heap calls observed at its import table.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <vss.h>
#include <vsserror.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_seam.h"
#include "snapkeeper.h"
#include "standin_holds_nothing.h"
#include "standin_vss.h"
#include "test_env.h"

namespace qmtest::snapkeeper {

// One entry of the interleaved log of stand-in calls and the library's HeapFree calls.
struct Event {
  StandinVssMethod method;  // kVssNone for a HeapFree
  const void* block;        // the freed block, or the call's object argument
};

// A HeapAlloc or HeapFree that the library made on the test's thread.
struct HeapCall {
  const void* block;
  SIZE_T size;
  DWORD flags;
};

struct Message {
  std::wstring text;
  UINT callsSoFar;              // stand-in calls recorded when the message was written
  StandinVssCounters counters;  // stand-in counts at that moment
};

// The four exports of a loaded snapkeeper.dll, as the backup client binds them.
struct Exports {
  explicit Exports(const qmtest::LoadedDll& dll)
      : newSnapshot(dll.Export<decltype(&::NewSnapshot)>("NewSnapshot")),
        prepare(dll.Export<decltype(&::Prepare)>("Prepare")),
        getVolumeRoot(dll.Export<decltype(&::GetVolumeRoot)>("GetVolumeRoot")),
        destroySnapshot(dll.Export<decltype(&::DestroySnapshot)>("DestroySnapshot")) {}
  decltype(&::NewSnapshot) newSnapshot;
  decltype(&::Prepare) prepare;
  decltype(&::GetVolumeRoot) getVolumeRoot;
  decltype(&::DestroySnapshot) destroySnapshot;
};

class Snapkeeper : public ::testing::Test {
 protected:
  Snapkeeper();
  ~Snapkeeper() override;

  // Every stand-in call recorded since `from`.
  std::vector<StandinVssCall> Calls(UINT from = 0) const;
  std::vector<StandinVssMethod> Methods(UINT from = 0) const;
  StandinVssCounters Counters() const;
  // The first call of `method` at or after `from`; fails the test when there is none.
  StandinVssCall First(StandinVssMethod method, UINT from = 0) const;

  // Blocks the library has allocated and not freed.
  std::size_t LiveBlocks() const;

  // After a failed Prepare: the handle runs the whole sequence again with a new requester, ends
  // Prepared, and is destroyed.
  void ExpectPreparableAgain(SnapshotHandle* handle, UINT failedRequester, const std::string& label);

  // All zero: no object, reference, snapshot or property string left behind in the stand-in.
  void ExpectNothingLeft(const std::string& label) const;

  qmtest::LoadedDll dll_{L"snapkeeper.dll"};
  qmtest::Seam seam_{dll_.get()};
  const Exports exports_{dll_};
  decltype(&::NewSnapshot) newSnapshot = exports_.newSnapshot;
  decltype(&::Prepare) prepare = exports_.prepare;
  decltype(&::GetVolumeRoot) getVolumeRoot = exports_.getVolumeRoot;
  decltype(&::DestroySnapshot) destroySnapshot = exports_.destroySnapshot;

  // The library's debugger output, with the stand-in's state at each message. A test takes what
  // it expects (checks it, then clears it); anything left when the test ends fails it.
  std::vector<Message> messages;
  std::vector<Event> events;
  std::vector<HeapCall> allocations;
  std::vector<HeapCall> frees;

 private:
  static void WINAPI Observe(const StandinVssCall* call, void* context);

  HRESULT comInit_;
};

std::vector<std::wstring> TextsOf(const std::vector<Message>& messages);

// The calls of a successful Prepare, in order.
const std::vector<StandinVssMethod>& SuccessfulSequence();

std::string Name(StandinVssMethod method);
std::string Describe(const std::vector<StandinVssMethod>& methods);
bool SameGuid(const GUID& a, const GUID& b);
bool IsNullGuid(const GUID& id);

}  // namespace qmtest::snapkeeper
