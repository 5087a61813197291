// TestDrivers against the vendor-library stand-in, next to the least a probe can do: load the
// library, look up the status entry point, query both modules, free it. Both sides load the
// same stand-in from the same folder, alternating, so the ratio shows what the action adds.
#include <windows.h>
#include <msi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench_support.h"
#include "fake_installer.h"
#include "import_seam.h"
#include "test_env.h"

namespace {

using Action = UINT(__stdcall*)(MSIHANDLE);
using GetModuleStatusFn = BOOL(WINAPI*)(const wchar_t*, DWORD, BOOL*, DWORD*, DWORD*);

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 200;
constexpr double kGoal = 1.2;

// Both modules current, so the probe queries both and TestDrivers writes no property; no
// call log, so the stand-in's own file writes do not dominate either side.
constexpr char kStandinConfig[] =
    "log=0\nmodule1.installed=1\nmodule1.high=0x00030002\nmodule1.low=0x0077012C\n"
    "module2.installed=1\nmodule2.high=0x00030002\nmodule2.low=0x007500C5\n";

bool RawProbe(const std::wstring& libraryPath) {
  HMODULE library = LoadLibraryW(libraryPath.c_str());
  if (library == nullptr) return false;
  auto query = reinterpret_cast<GetModuleStatusFn>(GetProcAddress(library, "GetModuleStatusW"));
  BOOL installed = FALSE;
  DWORD high = 0;
  DWORD low = 0;
  const bool ok = query != nullptr && query(L"QuillmereDRV", 0x00000001, &installed, &high, &low) &&
                  query(L"QuillmereDRV", 0x00010000, &installed, &high, &low);
  FreeLibrary(library);
  return ok;
}

template <typename Body>
double MillisecondsFor(Body&& body) {
  const double start = qmbench::Seconds();
  for (int i = 0; i < kCallsPerRound; ++i) {
    if (!body()) throw std::runtime_error("a measured call failed");
  }
  return (qmbench::Seconds() - start) * 1e3;
}

}  // namespace

int main() {
  try {
    qmtest::ScopedTempDir scratch(L"qmdrvbench");
    const std::filesystem::path bin = scratch.path() / L"Quillmere" / L"Bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(qmtest::BinDirectory() / L"cbfsinst.dll", bin / L"cbfsinst.dll");
    std::ofstream(bin / L"cbfsinst.ini", std::ios::binary) << kStandinConfig;
    const std::wstring appDir = (scratch.path() / L"Quillmere").wstring();
    const std::wstring libraryPath = (bin / L"cbfsinst.dll").wstring();

    qmtest::LoadedDll dll(L"setupactions.dll");
    // Only the installer's calls (which the scripted installer answers) are patched: the DLL's own
    // calls are timed unseamed.
    qmtest::Seam seam(
        dll.get(),
        qmtest::NamesOf<qmtest::imp::MsiGetPropertyW, qmtest::imp::MsiSetPropertyW, qmtest::imp::MsiSetMode>());
    seam.TrackResources(false);
    qmtest::FakeInstaller installer(seam);
    installer.properties[L"APPDIR"] = appDir;
    const Action testDrivers = dll.Export<Action>("TestDrivers");

    auto action = [&] {
      installer.reads.clear();  // keep the fake's bookkeeping flat across rounds
      return testDrivers(qmtest::FakeInstaller::kHandle) == ERROR_SUCCESS;
    };
    auto raw = [&] { return RawProbe(libraryPath); };
    (void)MillisecondsFor(action);  // warm the file cache and the loader
    (void)MillisecondsFor(raw);

    std::vector<double> actionTimes;
    std::vector<double> rawTimes;
    // Alternating which side goes first keeps drift in the machine's state out of the ratio.
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        actionTimes.push_back(MillisecondsFor(action));
        rawTimes.push_back(MillisecondsFor(raw));
      } else {
        rawTimes.push_back(MillisecondsFor(raw));
        actionTimes.push_back(MillisecondsFor(action));
      }
    }
    if (!installer.writes.empty()) throw std::runtime_error("TestDrivers wrote a property for a current driver");

    const double perAction = qmbench::Median(actionTimes) / kCallsPerRound;
    const double perRaw = qmbench::Median(rawTimes) / kCallsPerRound;
    const double ratio = perAction / perRaw;
    std::printf("TestDrivers against the stand-in: %.4f ms per call (median of %d rounds of %d)\n", perAction, kRounds,
                kCallsPerRound);
    std::printf("raw load + two status queries + free: %.4f ms per call\n", perRaw);
    qmbench::PrintRatio("testdrivers_vs_raw", ratio, kGoal);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "driver_bench: %s\n", error.what());
    return 1;
  }
}
