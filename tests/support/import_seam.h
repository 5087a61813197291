// The import seam: every import of a loaded DLL that the table (import_table.h) knows is patched
// once, and a test says what it wants of it: record the calls, answer them itself, fail the k-th
// one, or let them through. The DLL's code stays exactly what ships; the tests see exactly what
// the platform sees.
//
//   qmtest::Seam seam(dll);
//   seam.Answer<qmtest::imp::Sleep>([&](DWORD ms) { pauses.push_back(ms); });  // replaces the call
//   seam.Answer<qmtest::imp::CreateFileW>([&](auto original, auto... args) {   // wraps it
//     return original(args...);
//   });
//   seam.Record<qmtest::imp::WriteFile>();  // then seam.Calls<qmtest::imp::WriteFile>()
//   seam.Arm(qmtest::KeyOf<qmtest::imp::HeapAlloc>(), 2);  // the second HeapAlloc from now fails
//
// Calls are counted, traced, tallied and failed only on the thread that made the seam (the test's
// thread); calls from other threads pass through to their answer or the platform. The debugger
// output is recorded from every thread, and a seam that is destroyed with output nobody took
// fails the test: the DLLs write none except where a test expects it (TakeDebugOutput).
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

namespace seam_detail {

template <typename Fn>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr bool kVoid = std::is_void_v<R>;
};

// What a recorded call keeps of an argument: text as a copy (so it outlives the caller's
// storage), everything else as passed.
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

template <typename R>
struct ResultOf {
  using Type = R;
};
template <>
struct ResultOf<void> {
  using Type = std::tuple<>;
};

}  // namespace seam_detail

// One recorded call: the arguments as captured, the result, and the last error it left.
template <typename I>
struct CallOf;
template <typename I>
struct CallOfFn;
template <typename R, typename... A>
struct CallOfFn<R (*)(A...)> {
  using Args = std::tuple<typename seam_detail::Captured<A>::Type...>;
  Args args;
  typename seam_detail::ResultOf<R>::Type result{};
  DWORD error = 0;
  template <std::size_t N>
  const auto& arg() const {
    return std::get<N>(args);
  }
};
template <typename I>
struct CallOf : CallOfFn<typename I::Fn> {};

namespace seam_detail {

// The per-seam state of one import: where the slot points, its answer and its records.
template <typename I>
struct Binding;
template <typename I, typename R, typename... A>
struct BindingOf {
  using Fn = R (*)(A...);
  using Answer = std::function<R(Fn, A...)>;
  Seam* seam = nullptr;
  void** slot = nullptr;
  Fn original = nullptr;
  std::string key;
  Answer answer;
  bool recording = false;
  std::vector<CallOf<I>> calls;
  int count = 0;       // calls on the test's thread since the last Arm
  bool armed = false;  // the failAt-th call fails
};

template <typename I, typename Fn>
struct BindingFor;
template <typename I, typename R, typename... A>
struct BindingFor<I, R (*)(A...)> {
  using Type = BindingOf<I, R, A...>;
};
template <typename I>
using BindingT = typename BindingFor<I, typename I::Fn>::Type;

}  // namespace seam_detail

class Seam {
 public:
  // Patches every import of `module` that the table knows and that the module's own code calls.
  // The compiler's own calls (CompilerCalls) are left as they are; imports that nothing knows are
  // listed by Unknown().
  explicit Seam(HMODULE module);
  // Patches only the imports named in `only` (as KeyOf gives them): for a benchmark, whose timed
  // calls must reach the platform as directly as the DLL's own calls do.
  Seam(HMODULE module, const std::vector<std::string>& only);
  ~Seam();
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  HMODULE module() const { return module_; }
  const std::string& ModuleName() const { return moduleName_; }
  const std::vector<std::string>& Unknown() const { return unknown_; }
  // The patched imports that can be made to fail, by key.
  const std::set<std::string>& Failable() const { return failable_; }
  // Releases whose result the DLL may ignore: failing them changes no outcome.
  bool IsIgnoredRelease(const std::string& key) const { return ignoredReleases_.count(key) != 0; }
  bool Patched(const std::string& key) const { return patches_.count(key) != 0; }

  // Replaces the platform for one import. The handler takes the call's arguments, or the
  // platform's function first and then the arguments (to pass the call on, or to wrap it).
  template <typename I, typename H>
  void Answer(H handler);
  // Back to the platform.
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
  // An answer around the one set before: the handler gets what the call would have reached (that
  // answer, else the platform) first, then the arguments.
  template <typename I, typename H>
  void Wrap(H handler);
  template <typename I, typename H>
  [[nodiscard]] Scope ScopedWrap(H handler);
  // Virtual time: pauses and waits return at once with what an immediate wait gives, so a
  // 60-second wait takes no time on the test's thread.
  void UseVirtualTime();

  // Keeps every call of the import from now on.
  template <typename I>
  void Record();
  template <typename I>
  const std::vector<CallOf<I>>& Calls() const;
  template <typename I>
  std::size_t CallCount() const {
    return Calls<I>().size();
  }

  // The imports called on the test's thread, by name ("CreateFileW", "#74"), in call order.
  void RecordTrace(bool on = true) { tracing_ = on; }
  const std::vector<std::string>& Trace() const { return trace_; }
  // The trace filtered to the given names, in order.
  std::vector<std::string> TraceOf(const std::vector<std::string>& names) const;
  // Forgets every recorded call and the trace (answers and faults stay).
  void ClearRecords();

  // What the DLL wrote to the debugger output (OutputDebugStringW and A, from any thread), taken
  // out, so that what is left at the end is what nobody expected.
  std::vector<std::wstring> TakeDebugOutput();

  // Faults. From Arm on, calls on the test's thread are counted from zero, and the k-th call of
  // `key` (k from 1) fails as the table says. CountOnly counts without failing.
  void Arm(const std::string& key, int k);
  void CountOnly() { Arm({}, 0); }
  bool Fired() const { return fired_; }
  // The calls of each import since Arm, by key (imports not called are left out).
  std::map<std::string, int> Counts() const;
  Tally& tally() { return tally_; }
  const Tally& tally() const { return tally_; }
  bool OnTestThread() const { return ::GetCurrentThreadId() == thread_; }
  // Whether successful calls are tallied (on by default); a benchmark turns it off.
  void TrackResources(bool on) { tracking_ = on; }

  // Internal: the trampolines' way in.
  template <typename I, typename... A>
  auto Dispatch(seam_detail::BindingT<I>& binding, A... args);

 private:
  Seam(HMODULE module, const std::optional<std::vector<std::string>>& only);
  template <typename I>
  seam_detail::BindingT<I>* Find() const;
  template <typename I>
  seam_detail::BindingT<I>& Require() const;
  // The answer now set, put back when the scope ends.
  template <typename I>
  Scope KeepAnswer();

  void NoteDebugOutput(std::wstring text);

  HMODULE module_;
  std::string moduleName_;
  DWORD thread_ = ::GetCurrentThreadId();
  std::vector<std::string> unknown_;
  std::set<std::string> failable_;
  std::set<std::string> ignoredReleases_;
  // Type-erased bindings, by key; each knows how to restore its slot.
  struct Patch {
    std::shared_ptr<void> binding;
    std::function<void()> restore;
    std::function<void()> clearCalls;
    std::function<void(bool armed)> arm;  // also restarts the count
    std::function<int()> count;
  };
  std::map<std::string, Patch> patches_;
  std::vector<std::string> patchOrder_;

  bool tracing_ = false;
  std::vector<std::string> trace_;
  std::mutex debugMutex_;
  std::vector<std::wstring> debugOutput_;

  int failAt_ = 0;
  bool fired_ = false;
  bool tracking_ = true;
  Tally tally_;

  template <typename I>
  friend void Bind(Seam& seam, void** slot, const std::string& key);
  friend struct SeamBuilder;
};

// ---- Implementation of the templates.

namespace seam_detail {

// A few trampolines per import, so that a few seams (DLLs) can be patched at once.
inline constexpr std::size_t kSeamsPerImport = 4;

template <typename I, typename Fn>
struct Trampolines;
template <typename I, typename R, typename... A>
struct Trampolines<I, R (*)(A...)> {
  using Binding = BindingOf<I, R, A...>;
  static Binding*& At(std::size_t i) {
    static Binding* bindings[kSeamsPerImport] = {};
    return bindings[i];
  }
  template <std::size_t S>
  static R __stdcall Entry(A... args) {
    Binding& binding = *At(S);
    return binding.seam->template Dispatch<I>(binding, args...);
  }
  template <std::size_t... S>
  static void* EntryAt(std::size_t i, std::index_sequence<S...>) {
    static void* const entries[] = {reinterpret_cast<void*>(&Entry<S>)...};
    return entries[i];
  }
  static std::size_t Take(Binding* binding) {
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

}  // namespace seam_detail

template <typename I>
seam_detail::BindingT<I>* Seam::Find() const {
  auto found = patches_.find(KeyOf<I>());
  if (found == patches_.end()) return nullptr;
  return static_cast<seam_detail::BindingT<I>*>(found->second.binding.get());
}

template <typename I>
seam_detail::BindingT<I>& Seam::Require() const {
  auto* binding = Find<I>();
  if (binding == nullptr) throw std::logic_error(moduleName_ + " does not call " + KeyOf<I>());
  return *binding;
}

template <typename I, typename H>
void Seam::Answer(H handler) {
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
  Require<I>().answer = nullptr;
}

template <typename I>
Seam::Scope Seam::KeepAnswer() {
  auto& binding = Require<I>();
  return Scope([&binding, previous = binding.answer]() mutable { binding.answer = std::move(previous); });
}

template <typename I, typename H>
Seam::Scope Seam::ScopedAnswer(H handler) {
  Scope scope = KeepAnswer<I>();
  Answer<I>(std::move(handler));
  return scope;
}

template <typename I, typename H>
void Seam::Wrap(H handler) {
  auto& binding = Require<I>();
  auto previous = binding.answer;
  binding.answer = [handler = std::move(handler), previous](typename I::Fn original, auto... args) mutable {
    auto next = [&](auto... passed) { return previous ? previous(original, passed...) : original(passed...); };
    return handler(next, args...);
  };
}

template <typename I, typename H>
Seam::Scope Seam::ScopedWrap(H handler) {
  Scope scope = KeepAnswer<I>();
  Wrap<I>(std::move(handler));
  return scope;
}

template <typename I>
void Seam::Record() {
  Require<I>().recording = true;
}

template <typename I>
const std::vector<CallOf<I>>& Seam::Calls() const {
  return Require<I>().calls;
}

template <typename I, typename... A>
auto Seam::Dispatch(seam_detail::BindingT<I>& binding, A... args) {
  using Fn = typename I::Fn;
  using R = typename seam_detail::Signature<Fn>::Result;
  const bool onTest = OnTestThread();
  bool fail = false;
  if (onTest) {
    if (tracing_) trace_.push_back(I::kName != nullptr ? I::kName : "#" + std::to_string(I::kOrdinal));
    const int n = ++binding.count;
    if (binding.armed && n == failAt_) {
      fired_ = true;
      fail = true;
    }
  }
  if constexpr (std::is_same_v<I, imp::OutputDebugStringW>) {
    NoteDebugOutput(std::get<0>(std::make_tuple(args...)) != nullptr ? std::get<0>(std::make_tuple(args...))
                                                                     : L"<null>");
  } else if constexpr (std::is_same_v<I, imp::OutputDebugStringA>) {
    const char* text = std::get<0>(std::make_tuple(args...));
    std::wstring wide;
    for (const char* c = text != nullptr ? text : "<null>"; *c != '\0'; ++c) wide += static_cast<unsigned char>(*c);
    NoteDebugOutput(wide);
  }
  // What the call reaches: the test's answer, else the platform.
  auto next = [&binding](auto... passed) {
    return binding.answer ? binding.answer(binding.original, passed...) : binding.original(passed...);
  };
  if constexpr (seam_detail::Signature<Fn>::kVoid) {
    next(args...);
    const DWORD error = ::GetLastError();
    if (onTest && binding.recording) {
      CallOf<I> call;
      call.args = typename CallOf<I>::Args(seam_detail::Captured<A>::From(args)...);
      call.error = error;
      binding.calls.push_back(std::move(call));
    }
    ::SetLastError(error);
  } else {
    R result{};
    if constexpr (I::kKind == ImportKind::kFails) {
      result = fail ? I::Fail(next, args...) : next(args...);
    } else {
      (void)fail;
      result = next(args...);
    }
    const DWORD error = ::GetLastError();
    if (onTest) {
      if (tracking_) I::Track(tally_, result, args...);
      if (binding.recording) {
        CallOf<I> call;
        call.args = typename CallOf<I>::Args(seam_detail::Captured<A>::From(args)...);
        call.result = result;
        call.error = error;
        binding.calls.push_back(std::move(call));
      }
    }
    ::SetLastError(error);
    return result;
  }
}

}  // namespace qmtest
