// Runs one action path once with nothing failing, counts the calls of every import that can
// fail (at the DLL's import seam), then runs it again for each (import, k) with the k-th call
// failing, and checks the result, the debugger output, and that nothing the DLL obtained is left
// behind.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "import_seam.h"

namespace qmtest::robust {

struct FaultPath {
  std::string name;
  std::function<void()> arrange;   // puts the fixture back before every run
  std::function<long long()> act;  // calls the export(s); returns the result to check
  long long clean = 0;             // the result with nothing failing
  long long failed = 0;            // the result when an import on the path fails
  // import name, or "name#k" for its k-th call only -> the result when it fails instead
  std::map<std::string, long long> when;
  // Extra checks after each run (stand-in counts, what was written); `result` is what it gave.
  std::function<void(const std::string& label, long long result)> afterEach;
  // What the run may have written to the debugger output; without it, nothing.
  std::function<void(const std::string& label, const std::vector<std::wstring>& written)> debugOutput;
  // False where threads of the test (pipe servers) open and close handles meanwhile; the
  // tally of what the DLL itself obtained is checked all the same.
  bool checkProcessHandles = true;
};

struct FaultSummary {
  int imports = 0;
  int cases = 0;
};

FaultSummary RunEveryFault(qmtest::Seam& seam, const FaultPath& path);

}  // namespace qmtest::robust
