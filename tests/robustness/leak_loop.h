// Runs an export ten thousand times and checks that the calling process does not grow: its
// handle count, its loaded modules, and the DLL's own heap blocks (counted at the DLL's import
// seam, whose waits run on virtual time). The loop stops at the first round that goes wrong, so a
// leak is reported by its round at once instead of after ten thousand rounds of it.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "import_seam.h"

namespace qmtest::robust {

inline constexpr int kLeakLoopRuns = 10000;

struct Growth {
  std::optional<long long> handles;  // none when the handles could not be counted (the loop fails)
  long long modules = 0;
  std::size_t dllBlocks = 0;  // heap blocks the DLL still holds
  double seconds = 0;
  int rounds = 0;  // rounds run, the warm-up's included
  // Where the loop stopped and why ("in round 7: returned 1603"); empty when it ran to its end.
  std::string stoppedAt;
};

// What a round did wrong ("returned 1603"), or empty.
using RoundCheck = std::function<std::string()>;

// Settles first-use state with a few rounds, then runs `round` kLeakLoopRuns times. After every
// round: what `round` reports, then `settle` when given (it waits until the test's own threads,
// pipe servers taking the DLL's messages, are idle, so that only the DLL's handles move, and
// reports a connection that a server did not get), then the seam's tally (nothing the DLL obtained
// still held, no release of what it did not obtain), then after the warm-up the process's
// handles (no more than before the loop). The loop stops at the first round that fails one.
Growth RunLeakLoop(qmtest::Seam& seam, const RoundCheck& round, const RoundCheck& settle = {});

int LoadedModuleCount();

// The handle growth as a report prints it: "+0", "+10000", or "not counted".
std::string HandleGrowthText(const Growth& growth);

// The report's line for a loop, and the checks every loop ends with: it ran to its end, and
// nothing grew over it.
void ReportLeakLoop(const char* label, const Growth& growth, const qmtest::Seam& seam);

}  // namespace qmtest::robust
