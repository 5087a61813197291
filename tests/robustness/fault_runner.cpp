#include "fault_runner.h"

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "handle_count.h"

namespace qmtest::robust {
namespace {

// Per module: every import that can fail, and those that some path made fail.
struct Coverage {
  std::set<std::string> faultable;
  std::set<std::string> failed;
};
std::map<std::string, Coverage>& CoverageByModule() {
  static std::map<std::string, Coverage> coverage;
  return coverage;
}

// At the end of the program: the imports that can fail but that no path reached, so that a new
// import without a path shows in the output (a filtered run lists more).
class CoverageReport : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto& [module, coverage] : CoverageByModule()) {
      std::string unreached;
      for (const auto& key : coverage.faultable) {
        if (coverage.failed.count(key) == 0) unreached += " " + key;
      }
      std::printf("[ fault    ] %s: %zu of %zu failable imports failed on some path; not reached:%s\n", module.c_str(),
                  coverage.failed.size(), coverage.faultable.size(), unreached.empty() ? " none" : unreached.c_str());
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kCoverageReport =
    ::testing::AddGlobalTestEnvironment(new CoverageReport);

// The fatal failures of the running test so far.
int FatalFailuresSoFar() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int fatal = 0;
  for (int i = 0; i < result->total_part_count(); ++i) fatal += result->GetTestPartResult(i).fatally_failed() ? 1 : 0;
  return fatal;
}

// One run; false when the export let an exception through, or the fixture could not be put back
// for it (a server that does not listen again would make every later run wait for it in vain).
bool RunOnce(qmtest::Seam& seam, const FaultPath& path, const std::string& label, long long expected) {
  SCOPED_TRACE(label);  // the path's own checks, which get the label too, run inside it
  const int fatalBefore = FatalFailuresSoFar();
  path.arrange();
  if (FatalFailuresSoFar() != fatalBefore) {
    ADD_FAILURE() << "the fixture could not be put back for this run; the path stops here";
    return false;
  }
  std::size_t handlesBefore = 0;
  if (path.checkProcessHandles) {
    EXPECT_TRUE(qmtest::MeasureOwnHandles(handlesBefore));
  }
  long long result = 0;
  try {
    result = path.act();
  } catch (...) {
    ADD_FAILURE() << "an exception crossed the export";
    return false;
  }
  EXPECT_EQ(result, expected);
  EXPECT_TRUE(seam.tally().Empty()) << "left behind " << seam.tally().Describe();
  EXPECT_TRUE(seam.tally().StrayReleases().empty()) << seam.tally().Describe();
  const std::vector<std::wstring> written = seam.TakeDebugOutput();
  if (path.debugOutput) {
    path.debugOutput(label, written);
  } else {
    EXPECT_TRUE(written.empty()) << "wrote " << testing::PrintToString(written);
  }
  if (path.checkProcessHandles) {
    std::size_t handlesAfter = 0;
    EXPECT_TRUE(qmtest::MeasureOwnHandles(handlesAfter));
    EXPECT_EQ(handlesAfter, handlesBefore) << "process handle count changed";
  }
  if (path.afterEach) path.afterEach(label, result);
  return true;
}

}  // namespace

FaultSummary RunEveryFault(qmtest::Seam& seam, const FaultPath& path) {
  FaultSummary summary;
  Coverage& coverage = CoverageByModule()[seam.ModuleName()];
  coverage.faultable.insert(seam.Failable().begin(), seam.Failable().end());
  // A first run settles what the platform caches on first use (predefined keys, loaded DLLs).
  path.arrange();
  (void)path.act();
  (void)seam.TakeDebugOutput();

  seam.ResetCounts();
  seam.tally().Clear();
  if (!RunOnce(seam, path, path.name + " [nothing failing]", path.clean)) return summary;
  const std::map<std::string, int> counts = seam.Counts();

  // And one unchecked failing run per import settles what the runtime allocates once per
  // thread on first use, such as the state of the first C++ throw on this thread (a failed
  // allocation inside the DLL is a caught std::bad_alloc). A real leak repeats in the checked
  // runs below, which run every case again.
  for (const auto& [key, calls] : counts) {
    if (seam.Failable().count(key) == 0) continue;
    path.arrange();
    seam.Fail(key, 1);
    try {
      (void)path.act();
    } catch (...) {
    }
    seam.StopFailing(key);
    (void)seam.TakeDebugOutput();
  }

  for (const auto& [key, calls] : counts) {
    if (seam.Failable().count(key) == 0) continue;
    ++summary.imports;
    coverage.failed.insert(key);
    long long expected = path.failed;
    if (seam.IsCarriedOutWhenFailed(key)) expected = path.clean;  // its result is only ever ignored
    if (auto found = path.when.find(key); found != path.when.end()) expected = found->second;
    for (int k = 1; k <= calls; ++k) {
      long long expectedNow = expected;
      if (auto found = path.when.find(key + "#" + std::to_string(k)); found != path.when.end()) {
        expectedNow = found->second;
      }
      std::ostringstream label;
      label << path.name << " [" << key << " call " << k << " of " << calls << " fails]";
      seam.Fail(key, k);
      seam.tally().Clear();
      const bool ran = RunOnce(seam, path, label.str(), expectedNow);
      EXPECT_EQ(seam.FailedCalls(key), 1) << label.str() << ": the call was not reached again";
      seam.StopFailing(key);
      if (!ran) return summary;
      ++summary.cases;
    }
  }
  std::printf("[ fault    ] %s: %d imports, %d failure cases\n", path.name.c_str(), summary.imports, summary.cases);
  return summary;
}

}  // namespace qmtest::robust
