#include "leak_loop.h"

#include <tlhelp32.h>

#include <chrono>

#include "win_owners.h"

namespace robust {
namespace {

constexpr int kWarmUpRuns = 20;

long long HandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

}  // namespace

int LoadedModuleCount() {
  qm::UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId()));
  if (!snapshot) return -1;
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Module32FirstW(snapshot.get(), &entry); more; more = Module32NextW(snapshot.get(), &entry)) ++count;
  return count;
}

Growth RunLeakLoop(Injector& injector, const std::function<void()>& body) {
  for (int i = 0; i < kWarmUpRuns; ++i) body();
  injector.CountOnly();
  const long long handlesBefore = HandleCount();
  const int modulesBefore = LoadedModuleCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLeakLoopRuns; ++i) body();
  Growth growth;
  growth.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  growth.handles = HandleCount() - handlesBefore;
  growth.modules = LoadedModuleCount() - modulesBefore;
  growth.dllBlocks = injector.tally().heapBlocks.size();
  return growth;
}

}  // namespace robust
