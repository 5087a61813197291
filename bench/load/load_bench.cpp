// What msiexec pays to reach an action: load setupactions.dll, resolve the action's export, free
// the DLL, for every action it runs. The setupactions.dll that ships (the clang-cl build's, in
// msvc-abi\bin beside this program's bin folder) is timed against action_floor.dll, built there
// by the same toolchain, with the same imports and an empty DllMain: the ratio is what the DLL
// adds to the least any DLL with these imports costs (its entry, which sets up the stack cookie
// only when the loader did not, and the loader's work on its load configuration: the cookie, and
// the guard's pointers and function table where Control Flow Guard is enforced).
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "import_table.h"
#include "test_env.h"

namespace {

constexpr int kRounds = 15;
constexpr int kLoadsPerRound = 500;
constexpr double kGoal = 1.1;
// The libraries that msiexec's process already holds when it loads an action's DLL: held here
// too, so that each load maps the DLL itself, not its dependencies again.
constexpr const wchar_t* kHostLibraries[] = {L"msi.dll", L"advapi32.dll", L"user32.dll", L"shell32.dll",
                                             L"shlwapi.dll"};

// The default build's clang-cl DLLs, beside its bin folder.
std::wstring ReleaseDll(const wchar_t* file) {
  return (qmtest::BinDirectory().parent_path() / L"msvc-abi" / L"bin" / file).wstring();
}

bool LoadResolveFree(const std::wstring& file, const char* exportName) {
  HMODULE module = LoadLibraryW(file.c_str());
  if (module == nullptr) return false;
  const bool resolved = GetProcAddress(module, exportName) != nullptr;
  FreeLibrary(module);
  return resolved;
}

double MicrosecondsPerLoad(const std::wstring& file, const char* exportName) {
  const double start = qmbench::Microseconds();
  for (int i = 0; i < kLoadsPerRound; ++i) {
    if (!LoadResolveFree(file, exportName)) throw std::runtime_error("a load or resolve failed");
  }
  return (qmbench::Microseconds() - start) / kLoadsPerRound;
}

// The floor is only a floor while it imports exactly what setupactions.dll imports.
void CheckSameImports(const std::wstring& actionsFile, const std::wstring& floorFile) {
  HMODULE actions = LoadLibraryW(actionsFile.c_str());
  HMODULE floor = LoadLibraryW(floorFile.c_str());
  if (actions == nullptr || floor == nullptr) {
    throw std::runtime_error("cannot load both " + qmtest::Narrow(actionsFile) + " and " + qmtest::Narrow(floorFile));
  }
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
    const std::wstring actionsFile = ReleaseDll(L"setupactions.dll");
    const std::wstring floorFile = ReleaseDll(L"action_floor.dll");
    CheckSameImports(actionsFile, floorFile);
    (void)MicrosecondsPerLoad(actionsFile, "TestDrivers");  // warm the file cache
    (void)MicrosecondsPerLoad(floorFile, "FloorImport");
    std::vector<double> action;
    std::vector<double> floor;
    // Alternating which side goes first keeps drift in the machine's state out of the ratio.
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        action.push_back(MicrosecondsPerLoad(actionsFile, "TestDrivers"));
        floor.push_back(MicrosecondsPerLoad(floorFile, "FloorImport"));
      } else {
        floor.push_back(MicrosecondsPerLoad(floorFile, "FloorImport"));
        action.push_back(MicrosecondsPerLoad(actionsFile, "TestDrivers"));
      }
    }
    const double perAction = qmbench::Median(action);
    const double perFloor = qmbench::Median(floor);
    std::printf("%s load + TestDrivers resolve + free: %.1f us (median of %d rounds of %d)\n",
                qmtest::Narrow(actionsFile).c_str(), perAction, kRounds, kLoadsPerRound);
    std::printf("action_floor.dll (same imports, empty DllMain, same toolchain), the same: %.1f us\n", perFloor);
    qmbench::PrintRatio("action_load_vs_empty_dll", perAction / perFloor, kGoal);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "load_bench: %s\n", error.what());
    return 1;
  }
}
