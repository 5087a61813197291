// Benchmarks of the shell restart (run by hand under Wine; not part of ctest):
//
//   1. RestartExplorer with one cooperative stand-in shell (it ends on WM_ENDSESSION) against a
//      raw baseline doing the same work in one run: post the close request to the shell's
//      windows, wait for it to end, CreateProcessW the new shell, WaitForInputIdle. Goal <= 1.5x.
//      The DLL polls with Sleep(100) between exit-code queries; here that Sleep waits on the
//      shell's own handle for at most the same 100 ms instead, so the measurement shows the
//      DLL's own work and not the fixed poll step (the baseline waits on the handle too).
//      The run with the real Sleep is printed as well, for information.
//   2. The selection step (process snapshot, one module snapshot per process, compare) with
//      10, 100 and 500 stand-in processes (--no-ui, so that 500 fit under one X server)
//      running outside the Windows directory: time per
//      process, whose growth from 10 to 500 should stay flat (linear total). Goal <= 1.5x.
//
// Usage: shell_bench.exe [--quick]   (--quick: 10 and 100 processes only, fewer rounds)
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fake_installer.h"
#include "import_seam.h"
#include "test_env.h"

namespace {

using Action = UINT(__stdcall*)(MSIHANDLE);
constexpr DWORD kStartWaitMs = 10000;
constexpr DWORD kIdleWaitMs = 2000;
// Both the restart against its baseline and the per-process selection time as the crowd grows.
constexpr double kGoal = 1.5;
const HWND kFakeDesktopWindow = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7E57));

using qmbench::Median;

size_t CountProcesses() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  size_t n = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) ++n;
  CloseHandle(snapshot);
  return n;
}

size_t CountReady(const std::wstring& log) {
  HANDLE file = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  size_t n = 0;
  for (size_t at = text.find(" ready"); at != std::string::npos; at = text.find(" ready", at + 1)) ++n;
  return n;
}

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

Started StartShell(const std::filesystem::path& program, const std::wstring& args, bool waitIdle) {
  std::wstring commandLine = L"\"" + program.wstring() + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    std::fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
    std::exit(2);
  }
  if (waitIdle) (void)WaitForInputIdle(info.hProcess, kIdleWaitMs);
  CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

// The raw work of one restart, done directly.
void RawRestart(Started& shell, const std::filesystem::path& program) {
  struct Target {
    DWORD pid;
  } target{shell.pid};
  EnumWindows(
      [](HWND window, LPARAM lp) -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == reinterpret_cast<Target*>(lp)->pid) {
          PostMessageW(window, WM_ENDSESSION, 0, ENDSESSION_CLOSEAPP);
          PostMessageW(window, WM_QUIT, 0, 0);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&target));
  WaitForSingleObject(shell.process, INFINITE);
  CloseHandle(shell.process);
  shell = StartShell(program, L"", true);
}

class Bench {
 public:
  explicit Bench(const std::filesystem::path& windowsDir) : windowsDir_(windowsDir.wstring()) {
    installer_.properties[L"CustomActionData"] = L"NO";
    seam_.TrackResources(false);
    seam_.Answer<qmtest::imp::GetWindowsDirectoryW>([this](LPWSTR buffer, UINT size) -> UINT {
      if (windowsDir_.size() + 1 > size) return static_cast<UINT>(windowsDir_.size() + 1);
      wcscpy_s(buffer, size, windowsDir_.c_str());
      return static_cast<UINT>(windowsDir_.size());
    });
    seam_.Answer<qmtest::imp::Sleep>([this](auto original, DWORD ms) {
      ++sleeps;
      if (realSleep || currentShell == nullptr) {
        original(ms);
      } else {
        (void)WaitForSingleObject(currentShell, ms);
      }
    });
    seam_.Answer<qmtest::imp::FindWindowW>([this](auto original, LPCWSTR cls, LPCWSTR name) -> HWND {
      return fakeDesktop ? kFakeDesktopWindow : original(cls, name);
    });
    seam_.Answer<qmtest::imp::CreateProcessW>([this](auto original, auto... args) -> BOOL {
      const BOOL result = original(args...);
      LPPROCESS_INFORMATION info = std::get<9>(std::make_tuple(args...));
      // Keep a handle of our own: the DLL closes its two.
      if (result) {
        launched =
            Started{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, info->dwProcessId), info->dwProcessId};
      }
      return result;
    });
  }

  UINT Restart() { return restart_(qmtest::FakeInstaller::kHandle); }

  bool fakeDesktop = false;
  bool realSleep = false;
  HANDLE currentShell = nullptr;  // the shell the DLL's polls wait on
  std::optional<Started> launched;
  size_t sleeps = 0;

 private:
  qmtest::LoadedDll dll_{L"setupactions.dll"};
  // Only what the bench answers or must serve is patched: the DLL's other calls are timed unseamed.
  qmtest::Seam seam_{
      dll_.get(), qmtest::NamesOf<qmtest::imp::MsiGetPropertyW, qmtest::imp::MsiSetPropertyW, qmtest::imp::MsiSetMode,
                                  qmtest::imp::GetWindowsDirectoryW, qmtest::imp::Sleep, qmtest::imp::FindWindowW,
                                  qmtest::imp::CreateProcessW>()};
  qmtest::FakeInstaller installer_{seam_};
  Action restart_ = dll_.Export<Action>("RestartExplorer");
  std::wstring windowsDir_;
};

void RestartBenchmark(const std::filesystem::path& root, int rounds) {
  const std::filesystem::path windowsDir = root / L"Windows";
  const std::filesystem::path program = windowsDir / L"explorer.exe";
  std::filesystem::create_directories(windowsDir);
  std::filesystem::copy_file(qmtest::BinDirectory() / L"shell_standin.exe", program,
                             std::filesystem::copy_options::overwrite_existing);
  Bench bench(windowsDir);
  Started shell = StartShell(program, L"", true);

  auto dllRestart = [&](bool realSleep) {
    bench.realSleep = realSleep;
    bench.currentShell = shell.process;
    bench.launched.reset();
    const double start = qmbench::Seconds();
    (void)bench.Restart();
    const double took = qmbench::Seconds() - start;
    CloseHandle(shell.process);
    if (!bench.launched) {
      std::fprintf(stderr, "the DLL started no shell\n");
      std::exit(2);
    }
    shell = *bench.launched;
    return took;
  };

  (void)dllRestart(false);  // warm-up
  RawRestart(shell, program);
  std::vector<double> dll, raw, dllRealSleep;
  size_t sleepsBefore = bench.sleeps;
  for (int i = 0; i < rounds; ++i) {
    dll.push_back(dllRestart(false));
    const double start = qmbench::Seconds();
    RawRestart(shell, program);
    raw.push_back(qmbench::Seconds() - start);
  }
  const double sleepsPerRestart = static_cast<double>(bench.sleeps - sleepsBefore) / rounds;
  for (int i = 0; i < std::max(3, rounds / 3); ++i) dllRealSleep.push_back(dllRestart(true));

  // The last shell goes; then the same call with no shell and no relaunch is the selection alone.
  TerminateProcess(shell.process, 0);
  WaitForSingleObject(shell.process, kStartWaitMs);
  CloseHandle(shell.process);
  bench.fakeDesktop = true;
  bench.currentShell = nullptr;
  std::vector<double> selectionOnly;
  for (int i = 0; i < rounds; ++i) {
    const double start = qmbench::Seconds();
    (void)bench.Restart();
    selectionOnly.push_back(qmbench::Seconds() - start);
  }

  const double ratio = Median(dll) / Median(raw);
  std::printf("restart: RestartExplorer %.1f ms, raw %.1f ms (medians of %d), %.2fx; %.1f poll waits per restart\n",
              Median(dll) * 1e3, Median(raw) * 1e3, rounds, ratio, sleepsPerRestart);
  std::printf("of which the selection over %zu processes (one module snapshot each): %.1f ms; the rest %.2fx raw\n",
              CountProcesses(), Median(selectionOnly) * 1e3, (Median(dll) - Median(selectionOnly)) / Median(raw));
  std::printf("restart with the real Sleep(100) poll step: %.1f ms (%.2fx raw), for information\n",
              Median(dllRealSleep) * 1e3, Median(dllRealSleep) / Median(raw));
  qmbench::PrintRatio("restart_vs_raw", ratio, kGoal);
}

void SelectionBenchmark(const std::filesystem::path& root, const std::vector<int>& counts, int rounds) {
  const std::filesystem::path windowsDir = root / L"Windows";  // no shell runs there
  const std::filesystem::path program = root / L"Other" / L"explorer.exe";
  std::filesystem::create_directories(windowsDir);
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(qmtest::BinDirectory() / L"shell_standin.exe", program,
                             std::filesystem::copy_options::overwrite_existing);
  const std::wstring log = (root / L"crowd.log").wstring();
  Bench bench(windowsDir);
  bench.fakeDesktop = true;  // the relaunch stops at the desktop test

  std::vector<Started> crowd;
  std::vector<std::pair<int, double>> perProcess;
  for (int count : counts) {
    while (static_cast<int>(crowd.size()) < count) {
      crowd.push_back(StartShell(program, L"--no-ui --log \"" + log + L"\"", false));
    }
    // Each has logged its "ready" line once it is up.
    for (int i = 0; i < 3000 && CountReady(log) < crowd.size(); ++i) Sleep(10);
    const size_t processes = CountProcesses();
    (void)bench.Restart();  // warm-up
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const double start = qmbench::Seconds();
      (void)bench.Restart();
      times.push_back(qmbench::Seconds() - start);
    }
    const double each = Median(times) / static_cast<double>(processes);
    perProcess.push_back({count, each});
    std::printf("selection: %d stand-ins (%zu processes): %.2f ms, %.1f us per process\n", count, processes,
                Median(times) * 1e3, each * 1e6);
  }
  for (const Started& s : crowd) TerminateProcess(s.process, 0);
  for (const Started& s : crowd) {
    WaitForSingleObject(s.process, kStartWaitMs);
    CloseHandle(s.process);
  }
  for (size_t i = 1; i < perProcess.size(); ++i) {
    const std::string name =
        "selection_per_process_" + std::to_string(perProcess[i].first) + "_vs_" + std::to_string(perProcess[0].first);
    qmbench::PrintRatio(name.c_str(), perProcess[i].second / perProcess[0].second, kGoal);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool quick = argc > 1 && std::wstring(argv[1]) == L"--quick";
  qmtest::ScopedTempDir root(L"qmshellbench");
  RestartBenchmark(root.path() / L"restart", quick ? 5 : 15);
  SelectionBenchmark(root.path() / L"selection", quick ? std::vector<int>{10, 100} : std::vector<int>{10, 100, 500},
                     quick ? 5 : 11);
  return 0;
}
