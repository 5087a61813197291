// Runs an export ten thousand times and checks that the calling process does not grow: its
// handle count, its loaded modules, and the DLL's own heap blocks (counted at the DLL's import
// seam, whose waits run on virtual time).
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
};

// Settles first-use state with a few runs, then runs `body` kLeakLoopRuns times. `idle`, when
// given, is run before each count of the process's handles: it waits until the test's own
// threads (pipe servers taking the DLL's messages) are idle, so that only the DLL's handles move.
Growth RunLeakLoop(qmtest::Seam& seam, const std::function<void()>& body, const std::function<void()>& idle = {});

int LoadedModuleCount();

// The handle growth as a report prints it: "+0", "+10000", or "not counted".
std::string HandleGrowthText(const Growth& growth);

}  // namespace qmtest::robust
