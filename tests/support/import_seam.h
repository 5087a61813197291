// The import seam: every import of a loaded DLL that the list (import_table.h) knows is patched
// once, and a test says what it wants of it. The DLL's code stays exactly what ships; the tests
// see exactly what the platform sees. The whole vocabulary:
//
//   qmtest::Seam seam(dll);
//   // Failing: the n-th call from now, the calls from the n-th on, every call, or those the
//   // arguments pick; as the list says, or with this result and last error. Until StopFailing.
//   seam.Fail<imp::RegOpenKeyExW>(2);
//   seam.Fail<imp::CreateFileW>(qmtest::kEveryCall, INVALID_HANDLE_VALUE, ERROR_PIPE_BUSY);
//   seam.Fail<imp::PathCombineW>(qmtest::CallsFrom{3});
//   seam.Fail<imp::GetProcessId>([&](HANDLE h) { return h == shell; }, 0, ERROR_INVALID_HANDLE);
//   seam.StopFailing<imp::CreateFileW>();                 // or StopFailing(): all of them
//   // Answering: what a call gets instead of the platform, or the platform's call passed on.
//   seam.Answer<imp::FindWindowW>([](LPCWSTR, LPCWSTR) { return kWindow; });
//   seam.Answer<imp::Sleep>([](auto original, DWORD ms) { original(ms); });
//   auto scope = seam.ScopedAnswer<imp::Sleep>(...);      // until `scope` goes
//   seam.PassThrough<imp::WaitNamedPipeW>();              // the platform's call, as the DLL made it
//   seam.UseVirtualTime();                                // waits and pauses not passed through return at once
//   // Seeing: every call, failed, answered or passed through, once it returned.
//   seam.Record<imp::RegOpenKeyExW>();                    // then seam.Calls<imp::RegOpenKeyExW>()
//   seam.Watch<imp::CloseHandle>([](const qmtest::CallOf<imp::CloseHandle>& call) { ... });
//   seam.WatchEntry<imp::EnumWindows>(...);               // as a call is made (it calls back in)
//   seam.RecordTrace();                                   // the names of the calls: Trace()
//   seam.tally(); seam.TakeDebugOutput();                 // what the DLL holds; what it wrote
//
// A call goes one way: the n-th call that a Fail names fails (not reaching an answer or the
// platform; a call the DLL only ever ignores, such as CloseHandle, is still carried out first),
// every other call reaches its answer, else the platform. Every call, whichever way it went, is
// then recorded and watched the same: a CallOf keeps the arguments as the DLL passed them (text,
// and the records a call fills, copied on entry), the result, the last error and whether the
// seam failed it. The names are the list's, everywhere: "CreateFileW", "MsiGetPropertyW".
//
// One worked example: StartClient's second RegOpenKeyExW (the user's key) refused with access
// denied. It is the row "the user key refused" of the table in
// ClientStart.AMissingKeyOrValueSendsNothingAndClosesWhatWasOpened (client_start_test.cpp), written
// out with the setup the row has: pasted into that file as it is, it passes.
//
//   TEST_F(ClientStart, ARefusedUserKeySendsNothing) {
//     ClientMutex client;                                       // the client runs: its user's pipe is looked up
//     ProductRegistry::SetUser(L"bob", L"QuillmereCache-bob");  // LastUsedUserName and the user's key
//     seam.Record<imp::RegOpenKeyExW>();
//     seam.Fail<imp::RegOpenKeyExW>(2, ERROR_ACCESS_DENIED);
//     EXPECT_EQ(Start(), 0u);
//     const auto& opens = seam.Calls<imp::RegOpenKeyExW>();
//     ASSERT_EQ(opens.size(), 2u);  // nothing opened after the refusal
//     EXPECT_TRUE(opens[1].failed);
//     EXPECT_TRUE(calls.fileOpens.empty());  // nothing sent
//     EXPECT_EQ(calls.releases, (std::vector<std::string>{"HeapFree Software\\Quillmere\\Users\\bob",
//                                                         "RegCloseKey Software\\Quillmere"}));
//     calls.ExpectEverythingClosed();  // the seam's tally: everything obtained was given back once
//   }
//
// (ClientStart's fixture, client_fixtures.h, gives Start(), the product's registry keys and
// `calls`, its records of the calls kept by seam watchers.)
//
// Calls are counted, traced, tallied, failed and recorded only on the thread that made the seam
// (the test's thread); calls from other threads pass through to their answer or the platform.
// The debugger output is kept from every thread, and a seam that is destroyed with output nobody
// took fails the test: the DLLs write none except where a test expects it (TakeDebugOutput).
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "import_table.h"

namespace qmtest {

class Seam;

// The calls a Fail names by number: the n-th from now (an int), or this one and every later one.
struct CallsFrom {
  int first;
};
inline constexpr CallsFrom kEveryCall{1};

// A record that a call fills, as the DLL handed it in and where it lies.
template <typename T>
struct RecordArgument {
  T* pointer = nullptr;
  T onEntry{};  // zero when the pointer is null
};

namespace seam_detail {

// What a recorded call keeps of an argument: text as a copy (so it outlives the caller's
// storage), the records that Tool Help and overlapped I/O fill as they were on entry (and where
// they lie), everything else as passed.
template <typename T>
struct Captured {
  using Type = T;
  static Type From(T value) { return value; }
};
template <>
struct Captured<const wchar_t*> {
  using Type = std::wstring;
  static Type From(const wchar_t* text) { return text != nullptr ? text : L"<null>"; }
};
template <>
struct Captured<const char*> {
  using Type = std::string;
  static Type From(const char* text) {
    if (text == nullptr) return "<null>";
    // GetProcAddress takes an ordinal in the low word of a "name".
    if (reinterpret_cast<ULONG_PTR>(text) >> 16 == 0) return "#" + std::to_string(reinterpret_cast<ULONG_PTR>(text));
    return text;
  }
};
template <typename T>
struct CapturedRecord {
  using Type = RecordArgument<T>;
  static Type From(T* record) { return record != nullptr ? Type{record, *record} : Type{}; }
};
template <>
struct Captured<LPPROCESSENTRY32W> : CapturedRecord<PROCESSENTRY32W> {};
template <>
struct Captured<LPMODULEENTRY32W> : CapturedRecord<MODULEENTRY32W> {};
template <>
struct Captured<LPTHREADENTRY32> : CapturedRecord<THREADENTRY32> {};
template <>
struct Captured<LPOVERLAPPED> : CapturedRecord<OVERLAPPED> {};
template <>
struct Captured<LPDWORD> : CapturedRecord<DWORD> {};
template <>
struct Captured<LPPROCESS_INFORMATION> : CapturedRecord<PROCESS_INFORMATION> {
};  // a size or capacity handed in and out

template <typename R>
struct ResultOf {
  using Type = R;
};
template <>
struct ResultOf<void> {
  using Type = std::tuple<>;
};

}  // namespace seam_detail

// One call as the seam saw it.
template <typename I, typename Fn = typename I::Fn>
struct CallOf;
template <typename I, typename R, typename... A>
struct CallOf<I, R (*)(A...)> {
  using Args = std::tuple<typename seam_detail::Captured<A>::Type...>;
  Args args;
  typename seam_detail::ResultOf<R>::Type result{};
  DWORD error = 0;      // the last error the call left
  bool failed = false;  // a Fail made it fail
  template <std::size_t N>
  const auto& arg() const {
    return std::get<N>(args);
  }
};

namespace seam_detail {

// The per-seam state of one import: where its slot points, its answer, failure and records.
template <typename I, typename Fn = typename I::Fn>
struct Binding;
template <typename I, typename R, typename... A>
struct Binding<I, R (*)(A...)> {
  using Fn = R (*)(A...);
  using Answer = std::function<R(Fn, A...)>;
  Seam* seam = nullptr;
  void** slot = nullptr;
  Fn original = nullptr;
  Answer answer;
  bool passedThrough = false;  // PassThrough: the platform's call, kept out of virtual time
  bool recording = false;
  std::vector<CallOf<I>> calls;
  std::map<int, std::function<void(const CallOf<I>&, A...)>> watchers;  // in the order they were set
  std::vector<std::function<void(A...)>> entryWatchers;
  int nextWatcher = 0;
  int count = 0;  // calls on the test's thread since the seam's counts were last reset
  // The failure: none (0), the failAt-th call since it was set (and with failFrom every later
  // one), or the calls that failWhen picks.
  int failAt = 0;
  bool failFrom = false;
  std::function<bool(A...)> failWhen;
  int sinceFail = 0;
  int failedCalls = 0;
  typename ResultOf<R>::Type failResult{};
  DWORD failError = imp::kLastErrorUntouched;
};

// A few trampolines per import, so that a few seams (DLLs) can be patched at once.
inline constexpr std::size_t kSeamsPerImport = 4;

template <typename I, typename Fn = typename I::Fn>
struct Trampolines;
template <typename I, typename R, typename... A>
struct Trampolines<I, R (*)(A...)> {
  using B = Binding<I>;
  static B*& At(std::size_t i) {
    static B* bindings[kSeamsPerImport] = {};
    return bindings[i];
  }
  template <std::size_t S>
  static R __stdcall Entry(A... args) {
    B& binding = *At(S);
    return binding.seam->template Dispatch<I>(binding, args...);
  }
  template <std::size_t... S>
  static void* EntryAt(std::size_t i, std::index_sequence<S...>) {
    static void* const entries[] = {reinterpret_cast<void*>(&Entry<S>)...};
    return entries[i];
  }
  static std::size_t Take(B* binding) {
    for (std::size_t i = 0; i < kSeamsPerImport; ++i) {
      if (At(i) == nullptr) {
        At(i) = binding;
        return i;
      }
    }
    return kSeamsPerImport;
  }
};

void WriteSlot(void** slot, void* value);

// A predicate over an import's arguments, which picks the calls to fail.
template <typename P, typename Args>
struct PicksCalls;
template <typename P, typename... A>
struct PicksCalls<P, std::tuple<A...>> : std::is_invocable_r<bool, P&, A...> {};
template <typename I, typename P>
inline constexpr bool kPicksCalls = PicksCalls<P, typename imp::Signature<typename I::Fn>::Args>::value;

}  // namespace seam_detail

class Seam {
 public:
  // Patches every import of `module` that the list knows and that the module's code calls (or,
  // in the Microsoft-ABI build, its compiler); the imports that the list does not give this
  // module are listed by Unknown().
  explicit Seam(HMODULE module);
  // Patches only the imports named in `only`: for a benchmark, whose timed calls must reach the
  // platform as directly as the DLL's own calls do.
  Seam(HMODULE module, const std::vector<std::string>& only);
  ~Seam();
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  HMODULE module() const { return module_; }
  const std::string& ModuleName() const { return moduleName_; }
  const std::vector<std::string>& Unknown() const { return unknown_; }
  bool Patched(const std::string& name) const { return patches_.count(name) != 0; }
  // The patched imports that can be made to fail, by name.
  const std::set<std::string>& Failable() const { return failable_; }
  // The patched imports whose failure changes no outcome (see CarriedOutWhenFailed).
  bool IsCarriedOutWhenFailed(const std::string& name) const { return carriedOut_.count(name) != 0; }

  // ---- Failing a call. The n-th call from now (n from 1), the calls from the n-th on
  // (CallsFrom{n}; kEveryCall: all), or each call whose arguments `which` picks, fails: as the
  // list says, or with the result and last error given. A new Fail of an import replaces its
  // last; StopFailing ends them all.
  template <typename I>
  void Fail(int n);
  template <typename I>
  void Fail(int n, typename I::Result result, DWORD lastError = imp::kLastErrorUntouched);
  template <typename I>
  void Fail(CallsFrom from);
  template <typename I>
  void Fail(CallsFrom from, typename I::Result result, DWORD lastError = imp::kLastErrorUntouched);
  template <typename I, typename P>
  requires seam_detail::kPicksCalls<I, P>
  void Fail(P which, typename I::Result result, DWORD lastError = imp::kLastErrorUntouched);
  // The same by the list's name, as the list says: for the fault runner, which goes through them all.
  void Fail(const std::string& name, int n);
  void StopFailing(const std::string& name);
  // Ends every failure, a fixture's standing ones too.
  void StopFailing();
  template <typename I>
  void StopFailing() {
    SetFailure<I>(0, false, nullptr, {}, imp::kLastErrorUntouched);
  }
  // How many calls of the import a Fail has failed since it was set.
  template <typename I>
  int FailedCalls() const {
    return Require<I>().failedCalls;
  }
  int FailedCalls(const std::string& name) const { return patches_.at(name).failedCalls(); }

  // ---- Answering a call. The handler takes the call's arguments, or the platform's function
  // first and then the arguments (to pass the call on, or change it).
  template <typename I, typename H>
  void Answer(H handler);
  // Back to the platform, with the arguments the DLL passed: virtual time does not shorten a
  // wait that is passed through (a test that needs the platform's real wait says so here).
  template <typename I>
  void PassThrough();
  // An answer for a scope: the answer set before comes back when the object goes.
  class Scope {
   public:
    explicit Scope(std::function<void()> restore) : restore_(std::move(restore)) {}
    Scope(Scope&& other) noexcept : restore_(std::exchange(other.restore_, nullptr)) {}
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    ~Scope() {
      if (restore_) restore_();
    }

   private:
    std::function<void()> restore_;
  };
  template <typename I, typename H>
  [[nodiscard]] Scope ScopedAnswer(H handler);
  // Virtual time: on the test's thread every wait the list names (kTimeoutArgument) that is not
  // passed through gets the shortest timeout, so a 60-second wait takes no time, and an answer
  // gets it so too; the records keep what the DLL asked for.
  void UseVirtualTime(bool on = true) { virtualTime_ = on; }

  // ---- Seeing the calls.
  // Keeps every call of the import from now on.
  template <typename I>
  void Record();
  template <typename I>
  const std::vector<CallOf<I>>& Calls() const {
    return Require<I>().calls;
  }
  template <typename I>
  std::size_t CallCount() const {
    return Calls<I>().size();
  }
  // Calls `watcher` with every call of the import once it has returned, before the DLL sees it:
  // with the call as recorded, and if it takes them the arguments as passed (pointers whose
  // storage the DLL still holds then); for the seam's life, or for a scope.
  template <typename I, typename W>
  void Watch(W watcher);
  template <typename I, typename W>
  [[nodiscard]] Scope ScopedWatch(W watcher);
  // Calls `watcher` with the arguments of every call as it is made: for a call that calls back
  // into the DLL (EnumWindows), whose own calls come before it returns.
  template <typename I, typename W>
  void WatchEntry(W watcher) {
    Require<I>().entryWatchers.emplace_back(std::move(watcher));
  }
  // The names of the calls on the test's thread, in call order.
  void RecordTrace(bool on = true) { tracing_ = on; }
  const std::vector<std::string>& Trace() const { return trace_; }
  // The trace filtered to the given names, in order.
  std::vector<std::string> TraceOf(const std::vector<std::string>& names) const;
  // Forgets every recorded call and the trace (answers, watchers and failures stay).
  void ClearRecords();
  // The calls of each import since the counts were last reset, by name (those not called left out).
  void ResetCounts();
  std::map<std::string, int> Counts() const;

  // What the DLL wrote to the debugger output (OutputDebugStringW, from any thread), taken out,
  // so that what is left at the end is what nobody expected.
  std::vector<std::wstring> TakeDebugOutput();

  // What the DLL holds of what it obtained through its imports (see Tally), since the last Clear.
  Tally& tally() { return tally_; }
  const Tally& tally() const { return tally_; }
  // Whether successful calls are tallied (on by default); a benchmark turns it off.
  void TrackResources(bool on) { tracking_ = on; }
  bool OnTestThread() const { return ::GetCurrentThreadId() == thread_; }

  // Internal: the trampolines' way in.
  template <typename I, typename... A>
  auto Dispatch(seam_detail::Binding<I>& binding, A... args);

 private:
  Seam(HMODULE module, const std::optional<std::vector<std::string>>& only);
  template <typename I>
  seam_detail::Binding<I>& Require() const;
  template <typename I, typename W>
  void SetFailure(int n, bool from, W which, typename seam_detail::ResultOf<typename I::Result>::Type result,
                  DWORD lastError);

  void NoteDebugOutput(std::wstring text);

  HMODULE module_;
  std::string moduleName_;
  DWORD thread_ = ::GetCurrentThreadId();
  std::vector<std::string> unknown_;
  std::set<std::string> failable_;
  std::set<std::string> carriedOut_;
  // Type-erased bindings, by name; each knows how to restore its slot.
  struct Patch {
    std::shared_ptr<void> binding;
    std::function<void()> restore;
    std::function<void()> clearCalls;
    std::function<void()> resetCount;
    std::function<int()> count;
    std::function<void(int n)> failAsListed;  // 0: no failure
    std::function<int()> failedCalls;
  };
  std::map<std::string, Patch> patches_;
  std::vector<std::string> patchOrder_;

  bool tracing_ = false;
  bool virtualTime_ = false;
  std::vector<std::string> trace_;
  std::mutex debugMutex_;
  std::vector<std::wstring> debugOutput_;

  bool tracking_ = true;
  Tally tally_;

  template <typename I>
  friend void Bind(Seam& seam, void** slot);
};

// ---- Implementation of the templates.

template <typename I>
seam_detail::Binding<I>& Seam::Require() const {
  auto found = patches_.find(I::kName);
  if (found == patches_.end()) throw std::logic_error(moduleName_ + " does not call " + I::kName);
  return *static_cast<seam_detail::Binding<I>*>(found->second.binding.get());
}

template <typename I, typename W>
void Seam::SetFailure(int n, bool from, W which, typename seam_detail::ResultOf<typename I::Result>::Type result,
                      DWORD lastError) {
  auto& binding = Require<I>();
  binding.failAt = n;
  binding.failFrom = from;
  binding.failWhen = std::move(which);
  binding.sinceFail = 0;
  binding.failedCalls = 0;
  binding.failResult = result;
  binding.failError = lastError;
}

template <typename I>
void Seam::Fail(int n) {
  static_assert(I::kCanFail, "the list gives this import no failure");
  if constexpr (I::kCanFail) SetFailure<I>(n, false, nullptr, I::FailResult(), I::kFailError);
}

template <typename I>
void Seam::Fail(int n, typename I::Result result, DWORD lastError) {
  static_assert(I::kCanFail, "the list gives this import no failure");
  SetFailure<I>(n, false, nullptr, result, lastError);
}

template <typename I>
void Seam::Fail(CallsFrom from) {
  static_assert(I::kCanFail, "the list gives this import no failure");
  if constexpr (I::kCanFail) SetFailure<I>(from.first, true, nullptr, I::FailResult(), I::kFailError);
}

template <typename I>
void Seam::Fail(CallsFrom from, typename I::Result result, DWORD lastError) {
  static_assert(I::kCanFail, "the list gives this import no failure");
  SetFailure<I>(from.first, true, nullptr, result, lastError);
}

template <typename I, typename P>
requires seam_detail::kPicksCalls<I, P>
void Seam::Fail(P which, typename I::Result result, DWORD lastError) {
  static_assert(I::kCanFail, "the list gives this import no failure");
  SetFailure<I>(0, false, std::move(which), result, lastError);
}

template <typename I, typename H>
void Seam::Answer(H handler) {
  Require<I>().passedThrough = false;
  Require<I>().answer = [handler = std::move(handler)](typename I::Fn original, auto... args) mutable {
    if constexpr (std::is_invocable_v<H&, typename I::Fn, decltype(args)...>) {
      return handler(original, args...);
    } else {
      return handler(args...);
    }
  };
}

template <typename I>
void Seam::PassThrough() {
  auto& binding = Require<I>();
  binding.answer = nullptr;
  binding.passedThrough = true;
}

template <typename I, typename H>
Seam::Scope Seam::ScopedAnswer(H handler) {
  auto& binding = Require<I>();
  Scope scope([&binding, previous = binding.answer, passedThrough = binding.passedThrough]() mutable {
    binding.answer = std::move(previous);
    binding.passedThrough = passedThrough;
  });
  Answer<I>(std::move(handler));
  return scope;
}

template <typename I>
void Seam::Record() {
  Require<I>().recording = true;
}

template <typename I, typename W>
void Seam::Watch(W watcher) {
  auto& binding = Require<I>();
  binding.watchers.emplace(binding.nextWatcher++, [watcher = std::move(watcher)](const CallOf<I>& call, auto... args) {
    if constexpr (std::is_invocable_v<const W&, const CallOf<I>&, decltype(args)...>) {
      watcher(call, args...);
    } else {
      watcher(call);
    }
  });
}

template <typename I, typename W>
Seam::Scope Seam::ScopedWatch(W watcher) {
  auto& binding = Require<I>();
  const int id = binding.nextWatcher;
  Watch<I>(std::move(watcher));
  return Scope([&binding, id] { binding.watchers.erase(id); });
}

template <typename I, typename... A>
auto Seam::Dispatch(seam_detail::Binding<I>& binding, A... args) {
  using R = typename imp::Signature<typename I::Fn>::Result;
  const bool onTest = OnTestThread();
  bool fail = false;
  if (onTest) {
    if (tracing_) trace_.push_back(I::kName);
    ++binding.count;
    if constexpr (I::kCanFail) {
      if (binding.failWhen) {
        fail = binding.failWhen(args...);
      } else if (binding.failAt != 0) {
        ++binding.sinceFail;
        fail = binding.failFrom ? binding.sinceFail >= binding.failAt : binding.sinceFail == binding.failAt;
      }
      if (fail) ++binding.failedCalls;
    }
  }
  if constexpr (std::is_same_v<I, imp::OutputDebugStringW>) {
    const wchar_t* text = std::get<0>(std::make_tuple(args...));
    NoteDebugOutput(text != nullptr ? text : L"<null>");
  }
  if (onTest) {
    for (const auto& watcher : binding.entryWatchers) watcher(args...);
  }
  const bool seen = onTest && (binding.recording || !binding.watchers.empty());
  CallOf<I> call;
  if (seen) call.args = typename CallOf<I>::Args(seam_detail::Captured<A>::From(args)...);
  std::tuple<A...> passed(args...);
  if constexpr (imp::kTimeoutArgument<I> >= 0) {
    if (onTest && virtualTime_ && !binding.passedThrough) {
      std::get<imp::kTimeoutArgument<I>>(passed) = imp::kShortestWait<I>;
    }
  }
  // What the call reaches when it does not fail: the test's answer, else the platform.
  const auto reach = [&binding](auto... through) {
    return binding.answer ? binding.answer(binding.original, through...) : binding.original(through...);
  };
  if constexpr (std::is_void_v<R>) {
    std::apply(reach, passed);
    const DWORD error = ::GetLastError();
    if (seen) {
      call.error = error;
      if (binding.recording) binding.calls.push_back(call);
      for (const auto& [id, watcher] : binding.watchers) watcher(call, args...);
    }
    ::SetLastError(error);
  } else {
    R result{};
    if (fail) {
      if constexpr (imp::kCarriedOutWhenFailed<I>) (void)std::apply(binding.original, passed);
      if constexpr (imp::kNulledOnFailure<I> >= 0) {
        if (auto out = std::get<imp::kNulledOnFailure<I>>(passed); out != nullptr) *out = nullptr;
      }
      result = binding.failResult;
      if (binding.failError != imp::kLastErrorUntouched) ::SetLastError(binding.failError);
    } else {
      result = std::apply(reach, passed);
    }
    const DWORD error = ::GetLastError();
    if (onTest && tracking_) imp::Track<I>(tally_, result, fail, args...);
    if (seen) {
      call.result = result;
      call.error = error;
      call.failed = fail;
      if (binding.recording) binding.calls.push_back(call);
      for (const auto& [id, watcher] : binding.watchers) watcher(call, args...);
    }
    ::SetLastError(error);
    return result;
  }
}

}  // namespace qmtest
