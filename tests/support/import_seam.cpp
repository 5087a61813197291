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

template <typename I>
void Bind(Seam& seam, void** slot) {
  using Binding = seam_detail::Binding<I>;
  using Entries = seam_detail::Trampolines<I>;
  auto binding = std::make_shared<Binding>();
  binding->seam = &seam;
  binding->slot = slot;
  binding->original = reinterpret_cast<typename I::Fn>(*slot);
  const std::size_t index = Entries::Take(binding.get());
  if (index == seam_detail::kSeamsPerImport)
    throw std::runtime_error(std::string("too many seams at once on ") + I::kName);
  seam_detail::WriteSlot(slot, Entries::EntryAt(index, std::make_index_sequence<seam_detail::kSeamsPerImport>{}));
  Binding* raw = binding.get();
  Seam::Patch patch{binding,
                    [raw, index] {
                      seam_detail::WriteSlot(raw->slot, reinterpret_cast<void*>(raw->original));
                      Entries::At(index) = nullptr;
                    },
                    [raw] { raw->calls.clear(); },
                    [raw] { raw->count = 0; },
                    [raw] { return raw->count; },
                    [raw](int n) {
                      if constexpr (I::kCanFail) {
                        raw->failAt = n;
                        raw->failFrom = false;
                        raw->failWhen = nullptr;
                        raw->sinceFail = 0;
                        raw->failedCalls = 0;
                        raw->failResult = I::FailResult();
                        raw->failError = I::kFailError;
                      }
                    },
                    [raw] { return raw->failedCalls; }};
  seam.patches_[I::kName] = std::move(patch);
  seam.patchOrder_.push_back(I::kName);
  if (I::kCanFail) seam.failable_.insert(I::kName);
  if (imp::kCarriedOutWhenFailed<I>) seam.carriedOut_.insert(I::kName);
}

namespace {

using Binder = void (*)(Seam&, void**);

// Every import of the list by the key its import table names it with, and the way to bind it.
template <typename... I>
std::map<std::string, Binder> MakeBinders(imp::List<I...>) {
  std::map<std::string, Binder> binders;
  const std::vector<ListedImport>& listed = ListedImports();
  std::size_t i = 0;
  ((binders[listed[i++].key] = &Bind<I>), ...);
  return binders;
}

const std::map<std::string, Binder>& Binders() {
  static const std::map<std::string, Binder> binders = MakeBinders(imp::All{});
  return binders;
}

}  // namespace

Seam::Seam(HMODULE module) : Seam(module, std::nullopt) {}

Seam::Seam(HMODULE module, const std::vector<std::string>& only) : Seam(module, std::optional(only)) {}

Seam::Seam(HMODULE module, const std::optional<std::vector<std::string>>& only) : module_(module) {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(module, path, MAX_PATH);
  moduleName_ = path;
  if (const auto slash = moduleName_.find_last_of("\\/"); slash != std::string::npos) moduleName_.erase(0, slash + 1);
  const std::vector<std::string> calls = CallsOf(moduleName_);
  for (const ImportEntry& entry : ListImports(module)) {
    const std::string key = ImportKey(entry.dll, entry.name, entry.ordinal);
    const ListedImport* listed = FindListed(key);
    const bool ours = listed != nullptr && std::binary_search(calls.begin(), calls.end(), key);
    if (!ours) {
      unknown_.push_back(key);
      continue;
    }
    if (only && std::find(only->begin(), only->end(), listed->name) == only->end()) continue;
    void** slot = FindImportSlot(module, entry.dll.c_str(),
                                 entry.name.empty() ? ImportRef(entry.ordinal) : ImportRef(entry.name.c_str()));
    Binders().at(key)(*this, slot);
  }
}

Seam::~Seam() {
  // Last patched, first restored.
  for (auto name = patchOrder_.rbegin(); name != patchOrder_.rend(); ++name) patches_[*name].restore();
  std::vector<std::wstring> left;
  {
    std::lock_guard<std::mutex> lock(debugMutex_);
    left.swap(debugOutput_);
  }
  EXPECT_TRUE(left.empty()) << moduleName_
                            << " wrote debugger output that no test expected: " << testing::PrintToString(left);
}

void Seam::Fail(const std::string& name, int n) {
  auto found = patches_.find(name);
  if (found == patches_.end() || failable_.count(name) == 0) {
    throw std::logic_error(moduleName_ + " has no failable import " + name);
  }
  found->second.failAsListed(n);
}

void Seam::StopFailing(const std::string& name) {
  if (auto found = patches_.find(name); found != patches_.end()) found->second.failAsListed(0);
}

void Seam::StopFailing() {
  for (auto& [name, patch] : patches_) patch.failAsListed(0);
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
  for (auto& [name, patch] : patches_) patch.clearCalls();
}

void Seam::ResetCounts() {
  for (auto& [name, patch] : patches_) patch.resetCount();
}

std::map<std::string, int> Seam::Counts() const {
  std::map<std::string, int> counts;
  for (const auto& [name, patch] : patches_) {
    if (const int n = patch.count(); n > 0) counts[name] = n;
  }
  return counts;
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

}  // namespace qmtest
