// Import address table patching: a test replaces one imported function of a loaded DLL with
// its own, to record or fail the call, and the DLL's code stays exactly what ships.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace qmtest {

// Which import: by name, or by ordinal for DLLs that bind that way (msi.dll, VSSAPI.DLL).
struct ImportRef {
  ImportRef(const char* importName) : name(importName) {}  // NOLINT: implicit on purpose
  ImportRef(WORD importOrdinal) : ordinal(importOrdinal) {}  // NOLINT
  const char* name = nullptr;
  WORD ordinal = 0;
  std::string Describe() const;
};

// Address of the IAT slot through which `module` calls `dll`!`ref`; null when there is none.
void** FindImportSlot(HMODULE module, const char* dll, const ImportRef& ref);

// Writes `replacement` into one IAT slot for its lifetime and restores the original after.
// Throws std::runtime_error when the module does not import the function.
class IatPatch {
 public:
  IatPatch(HMODULE module, const char* dll, const ImportRef& ref, void* replacement);
  IatPatch(const IatPatch&) = delete;
  IatPatch& operator=(const IatPatch&) = delete;
  ~IatPatch();
  void* original() const { return original_; }

 private:
  void** slot_;
  void* original_;
};

// A typed hook whose body is a std::function. `Tag` makes each hook's trampoline its own, so
// several hooks of the same signature can be live at once:
//
//   qmtest::Hook<struct SleepTag, decltype(&::Sleep)> sleep(dll, "KERNEL32.dll", "Sleep",
//       [&](DWORD ms) { sleeps.push_back(ms); });
//   sleep.original()(0);  // the real function
//
// While the hook is alive the handler is called on whatever thread the DLL calls from.
template <typename Tag, typename Fn>
class Hook;

template <typename Tag, typename R, typename... A>
class Hook<Tag, R(WINAPI*)(A...)> {
 public:
  using Fn = R(WINAPI*)(A...);
  using Handler = std::function<R(A...)>;

  Hook(HMODULE module, const char* dll, const ImportRef& ref, Handler handler)
      : patch_(module, dll, ref, reinterpret_cast<void*>(&Trampoline)) {
    Slot() = std::move(handler);
  }
  ~Hook() { Slot() = nullptr; }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // The function that the slot held before: call it to pass a call through.
  Fn original() const { return reinterpret_cast<Fn>(patch_.original()); }

 private:
  static Handler& Slot() {
    static Handler handler;
    return handler;
  }
  static R WINAPI Trampoline(A... args) { return Slot()(args...); }

  IatPatch patch_;
};

}  // namespace qmtest
