#include "import_seam.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "import_slot.h"
#include "pe_image.h"

namespace qmtest {

namespace seam_detail {

void WriteSlot(void** slot, void* value) {
  DWORD oldProtect = 0;
  if (!::VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &oldProtect)) {
    throw std::runtime_error("VirtualProtect on an import slot failed");
  }
  *slot = value;
  ::VirtualProtect(slot, sizeof(void*), oldProtect, &oldProtect);
}

}  // namespace seam_detail

namespace {

// Virtual time: a wait returns at once with what an immediate wait would return.
constexpr DWORD kNoWait = 0;
constexpr DWORD kShortestPipeWait = 1;  // 0 would mean the pipe's default timeout

}  // namespace

template <typename I>
void Bind(Seam& seam, void** slot, const std::string& key) {
  using Binding = seam_detail::BindingT<I>;
  using Entries = seam_detail::Trampolines<I, typename I::Fn>;
  auto binding = std::make_shared<Binding>();
  binding->seam = &seam;
  binding->slot = slot;
  binding->key = key;
  binding->original = reinterpret_cast<typename I::Fn>(*slot);
  const std::size_t index = Entries::Take(binding.get());
  if (index == seam_detail::kSeamsPerImport) throw std::runtime_error("too many seams at once on " + key);
  seam_detail::WriteSlot(slot, Entries::EntryAt(index, std::make_index_sequence<seam_detail::kSeamsPerImport>{}));
  Binding* raw = binding.get();
  seam.patches_[key] = {binding,
                        [raw, index] {
                          seam_detail::WriteSlot(raw->slot, reinterpret_cast<void*>(raw->original));
                          Entries::At(index) = nullptr;
                        },
                        [raw] { raw->calls.clear(); },
                        [raw](bool armed) {
                          raw->armed = armed;
                          raw->count = 0;
                        },
                        [raw] { return raw->count; }};
  seam.patchOrder_.push_back(key);
  if (I::kKind == ImportKind::kFails) seam.failable_.insert(key);
  if (I::kIgnoredRelease) seam.ignoredReleases_.insert(key);
}

// Every table entry by key, with the way to bind it.
struct SeamBuilder {
  using Binder = void (*)(Seam&, void**, const std::string&);
  template <typename... I>
  static std::map<std::string, Binder> Make(imp::List<I...>) {
    return {{KeyOf<I>(), &Bind<I>}...};
  }
  static const std::map<std::string, Binder>& Binders() {
    static const std::map<std::string, Binder> binders = Make(imp::All{});
    return binders;
  }
};

Seam::Seam(HMODULE module) : Seam(module, std::nullopt) {}

Seam::Seam(HMODULE module, const std::vector<std::string>& only) : Seam(module, std::optional(only)) {}

Seam::Seam(HMODULE module, const std::optional<std::vector<std::string>>& only) : module_(module) {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(module, path, MAX_PATH);
  moduleName_ = path;
  if (const auto slash = moduleName_.find_last_of("\\/"); slash != std::string::npos) moduleName_.erase(0, slash + 1);
  const std::vector<std::string> calls = KeysOf(ProductCallsOf(moduleName_));
  const std::vector<std::string> compiler = KeysOf(CompilerCalls());
  const auto& binders = SeamBuilder::Binders();
  for (const ImportEntry& entry : ListImports(module)) {
    const std::string key = ImportKey(entry.dll, entry.name, entry.ordinal);
    if (only && std::find(only->begin(), only->end(), key) == only->end()) continue;
    const bool called = std::binary_search(calls.begin(), calls.end(), key);
    const auto binder = binders.find(key);
    if (called && binder != binders.end()) {
      void** slot = FindImportSlot(module, entry.dll.c_str(),
                                   entry.name.empty() ? ImportRef(entry.ordinal) : ImportRef(entry.name.c_str()));
      binder->second(*this, slot, key);
    } else if (called || !std::binary_search(compiler.begin(), compiler.end(), key)) {
      unknown_.push_back(key);
    }
  }
}

Seam::~Seam() {
  // Last patched, first restored.
  for (auto key = patchOrder_.rbegin(); key != patchOrder_.rend(); ++key) patches_[*key].restore();
  std::vector<std::wstring> left;
  {
    std::lock_guard<std::mutex> lock(debugMutex_);
    left.swap(debugOutput_);
  }
  EXPECT_TRUE(left.empty()) << moduleName_
                            << " wrote debugger output that no test expected: " << testing::PrintToString(left);
}

void Seam::UseVirtualTime() {
  if (Patched(KeyOf<imp::Sleep>())) {
    Answer<imp::Sleep>([this](auto original, DWORD ms) {
      if (!OnTestThread()) original(ms);
    });
  }
  if (Patched(KeyOf<imp::WaitForSingleObject>())) {
    Answer<imp::WaitForSingleObject>(
        [this](auto original, HANDLE h, DWORD ms) { return original(h, OnTestThread() ? kNoWait : ms); });
  }
  if (Patched(KeyOf<imp::WaitNamedPipeW>())) {
    Answer<imp::WaitNamedPipeW>([this](auto original, LPCWSTR name, DWORD ms) {
      return original(name, OnTestThread() ? kShortestPipeWait : ms);
    });
  }
  if (Patched(KeyOf<imp::WaitForInputIdle>())) {
    Answer<imp::WaitForInputIdle>(
        [this](auto original, HANDLE h, DWORD ms) { return original(h, OnTestThread() ? kNoWait : ms); });
  }
}

std::vector<std::string> Seam::TraceOf(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const std::string& name : trace_) {
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(name);
  }
  return out;
}

void Seam::ClearRecords() {
  trace_.clear();
  for (auto& [key, patch] : patches_) patch.clearCalls();
}

std::vector<std::wstring> Seam::TakeDebugOutput() {
  std::lock_guard<std::mutex> lock(debugMutex_);
  std::vector<std::wstring> taken;
  taken.swap(debugOutput_);
  return taken;
}

void Seam::NoteDebugOutput(std::wstring text) {
  std::lock_guard<std::mutex> lock(debugMutex_);
  debugOutput_.push_back(std::move(text));
}

void Seam::Arm(const std::string& key, int k) {
  failAt_ = k;
  fired_ = false;
  for (auto& [patched, patch] : patches_) patch.arm(k != 0 && patched == key);
  tally_.Clear();
}

std::map<std::string, int> Seam::Counts() const {
  std::map<std::string, int> counts;
  for (const auto& [key, patch] : patches_) {
    if (const int n = patch.count(); n > 0) counts[key] = n;
  }
  return counts;
}

}  // namespace qmtest
