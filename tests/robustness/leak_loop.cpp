#include "leak_loop.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "handle_count.h"
#include "win_owners.h"

namespace qmtest::robust {
namespace {

constexpr int kWarmUpRuns = 20;

}  // namespace

std::string HandleGrowthText(const Growth& growth) {
  if (!growth.handles) return "not counted";
  char text[32];
  std::snprintf(text, sizeof(text), "%+lld", *growth.handles);
  return text;
}

int LoadedModuleCount() {
  qm::UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId()));
  if (!snapshot) return -1;
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Module32FirstW(snapshot.get(), &entry); more; more = Module32NextW(snapshot.get(), &entry)) ++count;
  return count;
}

Growth RunLeakLoop(qmtest::Seam& seam, const std::function<void()>& body, const std::function<void()>& idle) {
  for (int i = 0; i < kWarmUpRuns; ++i) body();
  seam.tally().Clear();
  if (idle) idle();
  std::size_t handlesBefore = 0;
  const ::testing::AssertionResult countedBefore = qmtest::MeasureOwnHandles(handlesBefore);
  EXPECT_TRUE(countedBefore);
  const int modulesBefore = LoadedModuleCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLeakLoopRuns; ++i) body();
  Growth growth;
  growth.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (idle) idle();
  std::size_t handlesAfter = 0;
  const ::testing::AssertionResult countedAfter = qmtest::MeasureOwnHandles(handlesAfter);
  EXPECT_TRUE(countedAfter);
  if (countedBefore && countedAfter) {
    growth.handles = static_cast<long long>(handlesAfter) - static_cast<long long>(handlesBefore);
  }
  growth.modules = LoadedModuleCount() - modulesBefore;
  growth.dllBlocks = seam.tally().Held(qmtest::Resource::kHeapBlock);
  return growth;
}

}  // namespace qmtest::robust
