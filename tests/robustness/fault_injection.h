// Fault injection at a loaded DLL's import table. Every import the DLL has is known to a rule:
// either it can fail (the k-th call on the test's thread returns a plausible failure and sets the
// last error), or it cannot fail in any way the DLL could see (counted only), or it is exempt
// (the runtime's own imports, never reached from an export; the reason is kept with the rule).
// The same hooks keep a tally of what the DLL opens and releases, so a run that leaks a handle,
// key, module or heap block shows it.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "iat_hook.h"
#include "pe_image.h"

namespace robust {

// What the DLL holds that it obtained through its imports during one run.
struct Tally {
  std::multiset<const void*> handles;  // kernel handles: files, pipes, mutexes, processes, tokens, snapshots
  std::multiset<const void*> keys;
  std::multiset<const void*> modules;
  std::multiset<const void*> heapBlocks;  // HeapAlloc
  std::vector<std::string> strayReleases;  // a release of something not obtained in the run

  bool Empty() const {
    return handles.empty() && keys.empty() && modules.empty() && heapBlocks.empty();
  }
  std::string Describe() const;
  void Clear() { *this = Tally{}; }
  void Add(std::multiset<const void*>& set, const void* item) { set.insert(item); }
  // Releases that do not match an acquisition are noted, not fatal: the DLL may release a
  // handle that the test gave it (none do today), but a double release shows up here.
  void Remove(std::multiset<const void*>& set, const void* item, const char* what);
};

class Injector;

// One live patch of an import; removing it restores the slot.
class ActiveHook {
 public:
  virtual ~ActiveHook() = default;
};

enum class RuleKind {
  kFails,      // the k-th call can be made to fail
  kCannotFail, // hooked and counted; the platform gives it no failure the DLL can see
  kExempt,     // not hooked: the C runtime's start-up, or a pure string routine
};

struct Rule {
  std::string dll;  // as the import table writes it, compared case-insensitively
  std::string name;  // empty for an import by ordinal
  WORD ordinal = 0;
  RuleKind kind = RuleKind::kExempt;
  std::string why;  // the failure it gives, or why it has none / is exempt
  std::function<std::unique_ptr<ActiveHook>(HMODULE, Injector&, const std::string& key)> install;
};

// Every import either DLL may have, now or as its subsystems grow.
const std::vector<Rule>& Rules();

// "KERNEL32.dll!CloseHandle", "msi.dll!#74", with the DLL name upper-cased.
std::string KeyOf(const std::string& dll, const std::string& name, WORD ordinal);

class Injector {
 public:
  // Installs a hook for every import of `module` that a rule can fail or count.
  explicit Injector(HMODULE module);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // The module's file name, for reports.
  const std::string& ModuleName() const { return moduleName_; }
  // The imports of the module that no rule knows.
  std::vector<std::string> Unknown() const { return unknown_; }
  // The imports that can be failed, by key.
  const std::set<std::string>& Faultable() const { return faultable_; }

  // From now on, count calls on this thread from zero; fail the k-th call of `key` (k from 1).
  void Arm(const std::string& key, int k);
  // Count calls from zero and fail none.
  void CountOnly() { Arm({}, 0); }
  bool Fired() const { return fired_; }
  const std::map<std::string, int>& Counts() const { return counts_; }
  Tally& tally() { return tally_; }

  // Called by the hooks: counts the call and says whether to fail it.
  bool Enter(const std::string& key);
  bool OnTestThread() const { return GetCurrentThreadId() == thread_; }

 private:
  DWORD thread_ = GetCurrentThreadId();
  std::string moduleName_;
  std::vector<std::unique_ptr<ActiveHook>> hooks_;
  std::vector<std::string> unknown_;
  std::set<std::string> faultable_;
  std::string target_;
  int failAt_ = 0;
  bool fired_ = false;
  std::map<std::string, int> counts_;
  Tally tally_;
};

// Release results that the DLL is entitled to ignore: failing them never changes an outcome.
bool IsRelease(const std::string& key);

}  // namespace robust
