// What msiexec pays to reach an action: load setupactions.dll, resolve the action's export, free
// the DLL, for every action it runs. Timed against action_floor.dll, which has the same imports
// and an empty DllMain: the ratio is what the DLL adds to the least any DLL with these imports
// costs (nothing at all runs at load beyond DllMain's return).
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "import_table.h"

namespace {

constexpr int kRounds = 15;
constexpr int kLoadsPerRound = 500;
constexpr double kGoal = 1.1;
// The libraries that msiexec's process already holds when it loads an action's DLL: held here
// too, so that each load maps the DLL itself, not its dependencies again.
constexpr const wchar_t* kHostLibraries[] = {L"msi.dll",     L"advapi32.dll", L"user32.dll",
                                             L"shell32.dll", L"shlwapi.dll",  L"msvcrt.dll"};

bool LoadResolveFree(const wchar_t* file, const char* exportName) {
  HMODULE module = LoadLibraryW(file);
  if (module == nullptr) return false;
  const bool resolved = GetProcAddress(module, exportName) != nullptr;
  FreeLibrary(module);
  return resolved;
}

double MicrosecondsPerLoad(const wchar_t* file, const char* exportName) {
  const double start = qmbench::Microseconds();
  for (int i = 0; i < kLoadsPerRound; ++i) {
    if (!LoadResolveFree(file, exportName)) throw std::runtime_error("a load or resolve failed");
  }
  return (qmbench::Microseconds() - start) / kLoadsPerRound;
}

// The floor is only a floor while it imports exactly what setupactions.dll imports.
void CheckSameImports() {
  HMODULE actions = LoadLibraryW(L"setupactions.dll");
  HMODULE floor = LoadLibraryW(L"action_floor.dll");
  if (actions == nullptr || floor == nullptr) throw std::runtime_error("cannot load both DLLs");
  const bool same = qmtest::ImportKeys(actions) == qmtest::ImportKeys(floor);
  FreeLibrary(floor);
  FreeLibrary(actions);
  if (!same) throw std::runtime_error("action_floor.dll no longer imports what setupactions.dll imports");
}

}  // namespace

int main() {
  try {
    for (const wchar_t* library : kHostLibraries) {
      if (LoadLibraryW(library) == nullptr) throw std::runtime_error("cannot hold a host library");
    }
    CheckSameImports();
    (void)MicrosecondsPerLoad(L"setupactions.dll", "TestDrivers");  // warm the file cache
    (void)MicrosecondsPerLoad(L"action_floor.dll", "FloorImport");
    std::vector<double> action;
    std::vector<double> floor;
    // Alternating which side goes first keeps drift in the machine's state out of the ratio.
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        action.push_back(MicrosecondsPerLoad(L"setupactions.dll", "TestDrivers"));
        floor.push_back(MicrosecondsPerLoad(L"action_floor.dll", "FloorImport"));
      } else {
        floor.push_back(MicrosecondsPerLoad(L"action_floor.dll", "FloorImport"));
        action.push_back(MicrosecondsPerLoad(L"setupactions.dll", "TestDrivers"));
      }
    }
    const double perAction = qmbench::Median(action);
    const double perFloor = qmbench::Median(floor);
    std::printf("setupactions.dll load + TestDrivers resolve + free: %.1f us (median of %d rounds of %d)\n", perAction,
                kRounds, kLoadsPerRound);
    std::printf("action_floor.dll (same imports, empty DllMain), the same: %.1f us\n", perFloor);
    qmbench::PrintRatio("action_load_vs_empty_dll", perAction / perFloor, kGoal);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "load_bench: %s\n", error.what());
    return 1;
  }
}
