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

// What the tally shows after a round, or empty.
std::string LeftByRound(const qmtest::Seam& seam) {
  if (seam.tally().Empty() && seam.tally().StrayReleases().empty()) return {};
  return "left behind " + seam.tally().Describe();
}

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

Growth RunLeakLoop(qmtest::Seam& seam, const RoundCheck& round, const RoundCheck& settle) {
  Growth growth;
  seam.tally().Clear();
  // Empty, or what the round did wrong.
  const auto runRound = [&]() -> std::string {
    ++growth.rounds;
    std::string wrong = round();
    if (wrong.empty() && settle) wrong = settle();
    if (wrong.empty()) wrong = LeftByRound(seam);
    return wrong;
  };
  const auto stop = [&](const std::string& wrong) {
    growth.stoppedAt =
        "in round " + std::to_string(growth.rounds) + (growth.rounds <= kWarmUpRuns ? " (warm-up)" : "") + ": " + wrong;
  };
  for (int i = 0; i < kWarmUpRuns && growth.stoppedAt.empty(); ++i) {
    if (std::string wrong = runRound(); !wrong.empty()) stop(wrong);
  }
  if (!growth.stoppedAt.empty()) return growth;

  // A loop whose handles cannot be counted cannot show what it is for: it does not run.
  std::size_t handlesBefore = 0;
  if (const ::testing::AssertionResult counted = qmtest::MeasureOwnHandles(handlesBefore); !counted) {
    growth.stoppedAt = std::string("before the first run: ") + counted.message();
    return growth;
  }
  const int modulesBefore = LoadedModuleCount();
  const auto start = std::chrono::steady_clock::now();
  std::size_t handles = handlesBefore;
  for (int i = 0; i < kLeakLoopRuns; ++i) {
    std::string wrong = runRound();
    if (wrong.empty()) {
      const ::testing::AssertionResult counted = qmtest::MeasureOwnHandles(handles);
      if (!counted) {
        wrong = counted.message();
      } else if (handles > handlesBefore) {
        wrong = "the process holds " + std::to_string(handles - handlesBefore) + " more handles than before the loop";
      }
    }
    if (!wrong.empty()) {
      stop(wrong);
      break;
    }
  }
  growth.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  growth.handles = static_cast<long long>(handles) - static_cast<long long>(handlesBefore);
  growth.modules = LoadedModuleCount() - modulesBefore;
  growth.dllBlocks = seam.tally().Held(qmtest::Resource::kHeapBlock);
  return growth;
}

void ReportLeakLoop(const char* label, const Growth& growth, const qmtest::Seam& seam) {
  const int runs = growth.rounds > kWarmUpRuns ? growth.rounds - kWarmUpRuns : 0;
  std::printf("[ leak     ] %s: %d runs in %.2f s, handles %s, modules %+lld, DLL blocks %zu%s%s\n", label, runs,
              growth.seconds, HandleGrowthText(growth).c_str(), growth.modules, growth.dllBlocks,
              growth.stoppedAt.empty() ? "" : "; stopped ", growth.stoppedAt.c_str());
  if (!growth.stoppedAt.empty()) {
    ADD_FAILURE() << "the loop stopped " << growth.stoppedAt;
    return;
  }
  ASSERT_TRUE(growth.handles.has_value()) << "the handles were not counted";
  EXPECT_LE(*growth.handles, 0);
  EXPECT_LE(growth.modules, 0);
  EXPECT_EQ(growth.dllBlocks, 0u) << seam.tally().Describe();
  EXPECT_TRUE(seam.tally().Empty()) << seam.tally().Describe();
  EXPECT_TRUE(seam.tally().StrayReleases().empty()) << seam.tally().Describe();
}

}  // namespace qmtest::robust
