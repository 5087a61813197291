#include "expectations.h"

#include <algorithm>

#include "driver_thresholds.h"
#include "text.h"

namespace qmtest::package {

namespace {

using qmstandin::CallRecord;
using qmstandin::ShellEvent;
using qmstandin::ShellRecord;

constexpr wchar_t kUpgradeArgument[] = L"/upgrade";
constexpr int kOneInstall = 1;
constexpr int kNoInstall = 0;
constexpr int kOneEndSession = 1;
constexpr char kLibraryReturnedTrue[] = "1";
constexpr wchar_t kEndSessionWParam[] = L"0";  // the session does not end
constexpr wchar_t kEndSessionLParam[] = L"1";  // ENDSESSION_CLOSEAPP

bool IsStatusQuery(const CallRecord& call) {
  return call.entryPoint == qmstandin::kStatusEntryPoint &&
         call.Field(qmstandin::kProductField) == Utf8(kDriverProduct);
}

int CountCalls(const RunObservation& run, const char* entryPoint) {
  return static_cast<int>(std::count_if(run.driverCalls.begin(), run.driverCalls.end(),
                                        [&](const CallRecord& call) { return call.entryPoint == entryPoint; }));
}

// A status answer at or above its module's threshold.
bool IsCurrent(const CallRecord& call) {
  if (call.Field(qmstandin::kReturnField) != kLibraryReturnedTrue) return false;
  if (call.Field(qmstandin::kInstalledField) != kLibraryReturnedTrue) return false;
  for (const DriverThreshold& threshold : kDriverThresholds) {
    if (threshold.module == call.Number(qmstandin::kModuleField)) {
      return !IsOlder(call.Number(qmstandin::kHighField), call.Number(qmstandin::kLowField), threshold);
    }
  }
  return false;
}

void ExpectEveryCallToLibrary(Checks& checks, const RunObservation& run) {
  const std::wstring library = InAppDir(kVendorLibrary);
  std::vector<std::wstring> elsewhere;
  for (const CallRecord& call : run.driverCalls) {
    if (Wide(call.Field(qmstandin::kDllField)) != library) elsewhere.push_back(Wide(call.Field(qmstandin::kDllField)));
  }
  checks.ExpectEqual(L"every call went to " + library, Join(elsewhere, L"\n"), L"");
}

void ExpectStatusQueries(Checks& checks, const RunObservation& run, int probes) {
  const int queries = static_cast<int>(std::count_if(run.driverCalls.begin(), run.driverCalls.end(), IsStatusQuery));
  checks.ExpectEqual(Format(L"%d status queries for \"%ls\"", probes, kDriverProduct), Decimal(queries),
                     Decimal(probes));
}

// The records of the shell stand-in of one process.
std::vector<ShellRecord> RecordsOf(const RunObservation& run, DWORD pid) {
  std::vector<ShellRecord> records;
  for (const ShellRecord& record : run.shell) {
    if (record.pid == pid) records.push_back(record);
  }
  return records;
}

std::vector<DWORD> PidsWith(const RunObservation& run, ShellEvent event) {
  std::vector<DWORD> pids;
  for (const ShellRecord& record : run.shell) {
    if (record.event == event) pids.push_back(record.pid);
  }
  return pids;
}

}  // namespace

std::wstring InAppDir(const wchar_t* leaf) { return std::wstring(kAppDir) + leaf; }

void ExpectExitCode(Checks& checks, const RunObservation& run, DWORD code) {
  std::wstring got = ExitCodeText(run.msiexec.exitCode);
  if (!run.msiexec.started) got = L"msiexec did not start";
  if (run.msiexec.started && !run.msiexec.finished) got = L"still running at the limit";
  const bool succeeded = code == ERROR_SUCCESS || code == ERROR_SUCCESS_REBOOT_REQUIRED;
  const std::wstring what = succeeded ? L"msiexec exit code " : L"msiexec failed with exit code ";
  checks.ExpectEqual(what + ExitCodeText(code), got, ExitCodeText(code));
}

void ExpectResult(Checks& checks, const RunObservation& run, const wchar_t* action, DWORD result) {
  checks.ExpectEqual(std::wstring(action) + L" ran and returned " + ResultText(result), ActionResult(run, action),
                     ResultText(result));
}

void ExpectNotRun(Checks& checks, const RunObservation& run, const wchar_t* action) {
  checks.ExpectEqual(std::wstring(action) + L" did not run", ActionResult(run, action), kNotRun);
}

void ExpectProperty(Checks& checks, const RunObservation& run, const wchar_t* name, const std::wstring& value) {
  checks.ExpectEqual(std::wstring(name) + L" = " + Quoted(value), FinalProperty(run, name), value);
}

void ExpectReboot(Checks& checks, const RunObservation& run, DWORD value) {
  checks.ExpectEqual(L"\"Reboot\" = " + Decimal(value), RebootText(run), RebootValueText(value));
}

void ExpectVersions(Checks& checks, const RunObservation& run, const std::wstring& what, const std::wstring& versions) {
  checks.ExpectEqual(what, Versions(run), versions);
}

void ExpectExePath(Checks& checks, const RunObservation& run) {
  const std::wstring exePath = InAppDir(kClientProgram);
  checks.ExpectEqual(L"ExePath = " + Quoted(exePath) + L" in the 32-bit view (HKLM\\Software\\Wow6432Node\\Quillmere)",
                     run.exePath.value_or(kAbsent), exePath);
  checks.Expect(L"no ExePath in the 64-bit view", !run.exePathIn64BitView);
}

void ExpectDriverInstalled(Checks& checks, const RunObservation& run, int probes, DWORD plugAndPlay, DWORD resultWord) {
  ExpectEveryCallToLibrary(checks, run);
  ExpectStatusQueries(checks, run, probes);
  const std::string package = Utf8(InAppDir(kDriverPackage));
  const int matching =
      static_cast<int>(std::count_if(run.driverCalls.begin(), run.driverCalls.end(), [&](const CallRecord& call) {
        return call.entryPoint == qmstandin::kInstallEntryPoint && call.Field(qmstandin::kPackageField) == package &&
               call.Field(qmstandin::kProductField) == Utf8(kDriverProduct) &&
               call.Field(qmstandin::kPlugAndPlayField) == std::to_string(plugAndPlay) &&
               call.Field(qmstandin::kModulesField) == qmstandin::Hex32(kDriverModuleSet) &&
               call.Field(qmstandin::kReturnField) == kLibraryReturnedTrue &&
               call.Field(qmstandin::kResultField) == qmstandin::Hex32(resultWord);
      }));
  checks.ExpectEqual(
      Format(L"InstallW ran once: package %ls, pnp=%lu, modules=%ls, result word %ls", kDriverPackage,
             static_cast<unsigned long>(plugAndPlay), Hex32(kDriverModuleSet).c_str(), Hex32(resultWord).c_str()),
      Decimal(matching), Decimal(kOneInstall));
  checks.ExpectEqual(L"no other install", Decimal(CountCalls(run, qmstandin::kInstallEntryPoint)),
                     Decimal(kOneInstall));

  // The stand-in records a successful install in its state file, so a later probe finds it current.
  std::vector<std::wstring> expected;
  std::vector<std::wstring> versions;
  for (int i = 0; i < qmstandin::kModuleCount; ++i) {
    const int index = i + 1;
    expected.push_back(Wide(qmstandin::ModuleKey(index, qmstandin::kHighLeaf) + "=" +
                            qmstandin::Hex32(qmstandin::kDefaultInstalledHigh[i])));
    expected.push_back(Wide(qmstandin::ModuleKey(index, qmstandin::kInstalledLeaf) + "=" +
                            qmstandin::Hex32(qmstandin::kInstalledFlag)));
    expected.push_back(Wide(qmstandin::ModuleKey(index, qmstandin::kLowLeaf) + "=" +
                            qmstandin::Hex32(qmstandin::kDefaultInstalledLow[i])));
    versions.push_back(Dotted(qmstandin::kDefaultInstalledHigh[i], qmstandin::kDefaultInstalledLow[i]));
  }
  expected.insert(expected.begin(),
                  Wide(std::string(qmstandin::kInstallCountKey) + "=" + qmstandin::Hex32(kOneInstall)));
  std::vector<std::wstring> recorded;
  for (const auto& [key, value] : run.driverState) {
    if (key == qmstandin::kInstallCountKey || key.rfind(qmstandin::kModulePrefix, 0) == 0) {
      recorded.push_back(Wide(key + "=" + value));
    }
  }
  checks.ExpectEqual(
      L"the stand-in's record: one install, both modules installed and current (" + Join(versions, L", ") + L")",
      Join(recorded, L" "), Join(expected, L" "));
}

void ExpectDriverCurrent(Checks& checks, const RunObservation& run, int probes) {
  ExpectEveryCallToLibrary(checks, run);
  ExpectStatusQueries(checks, run, probes);
  const int current =
      static_cast<int>(std::count_if(run.driverCalls.begin(), run.driverCalls.end(),
                                     [](const CallRecord& call) { return IsStatusQuery(call) && IsCurrent(call); }));
  checks.ExpectEqual(L"every answer: installed and at least its threshold (current)", Decimal(current),
                     Decimal(probes));
  checks.ExpectEqual(L"no install", Decimal(CountCalls(run, qmstandin::kInstallEntryPoint)), Decimal(kNoInstall));
}

DWORD ExpectShellRestarted(Checks& checks, const RunObservation& run, DWORD oldShell, int restarts) {
  int endSessions = 0;
  for (const ShellRecord& record : RecordsOf(run, oldShell)) {
    endSessions += record.event == ShellEvent::kWindowMessage && record.message == qmstandin::kEndSessionName &&
                   record.wParam == kEndSessionWParam && record.lParam == kEndSessionLParam;
  }
  checks.ExpectEqual(
      Format(L"the shell %lu received WM_ENDSESSION (wParam 0, lParam 1)", static_cast<unsigned long>(oldShell)),
      Decimal(endSessions), Decimal(kOneEndSession));
  const std::vector<DWORD> started = PidsWith(run, ShellEvent::kStart);
  const std::vector<DWORD> ended = PidsWith(run, ShellEvent::kExit);
  const DWORD last = started.empty() ? 0 : started.back();
  checks.ExpectEqual(
      Format(L"%d new shell(s) started (pids: %ls)", restarts, started.empty() ? L"none" : IdList(started).c_str()),
      Decimal(started.size()), Decimal(restarts));
  std::vector<DWORD> expectedEnded = {oldShell};
  if (!started.empty()) expectedEnded.insert(expectedEnded.end(), started.begin(), started.end() - 1);
  checks.ExpectEqual(Format(L"the shells that ended: %lu and every new one but the last (%ls)",
                            static_cast<unsigned long>(oldShell), ended.empty() ? L"none" : IdList(ended).c_str()),
                     IdList(ended), IdList(expectedEnded));
  checks.ExpectEqual(Format(L"exactly the last new shell runs now (%lu)", static_cast<unsigned long>(last)),
                     IdList(run.shellsNow), Decimal(last));
  checks.Expect(L"the startup marker " + MarkerPath(run) + L" exists", run.markerExists);
  return last;
}

void ExpectShellUntouched(Checks& checks, const RunObservation& run, DWORD shell) {
  checks.Expect(L"the shell was left alone (no message, no new shell)", run.shell.empty());
  checks.ExpectEqual(Format(L"the shell %lu still runs", static_cast<unsigned long>(shell)), IdList(run.shellsNow),
                     Decimal(shell));
  checks.Expect(L"no startup marker was written", !run.markerExists);
}

void ExpectClientStopped(Checks& checks, const RunObservation& run) {
  const std::vector<std::uint8_t> stop(qmstandin::kStopCommandBytes.begin(), qmstandin::kStopCommandBytes.end());
  const std::vector<std::wstring> expected = {
      Wide(qmstandin::ReceivedRecord(Utf8(qmstandin::kAgentPipe), stop)),
      Wide(qmstandin::kMutexReleasedRecord),
      Wide(qmstandin::ReceivedRecord(Utf8(qmstandin::kRestoreAgentPipe), stop)),
      Wide(qmstandin::kExitRecord),
  };
  std::vector<std::wstring> got;
  for (const qmstandin::ClientRecord& record : run.client) got.push_back(Wide(record.line));
  checks.ExpectEqual(L"the client got StopCommand (" + Wide(qmstandin::HexText(stop.data(), stop.size())) +
                         L") on the agent pipe, released its mutex, got StopCommand on the restore agent pipe and "
                         L"ended, in this order",
                     Join(got, L"\n"), Join(expected, L"\n"));
  checks.Expect(L"the client program is gone", !run.clientRunning);
}

void ExpectLaunched(Checks& checks, const RunObservation& run) {
  const std::wstring exePath = InAppDir(kClientProgram);
  const std::wstring expected = Wide(qmstandin::LaunchRecord(Utf8(kUpgradeArgument), std::to_string(SW_SHOWNORMAL),
                                                             Utf8(Quoted(exePath) + L" " + kUpgradeArgument)));
  std::vector<std::wstring> got;
  for (const qmstandin::ClientRecord& record : run.launches) got.push_back(Wide(record.line));
  checks.ExpectEqual(
      L"the client program was launched once, as ExePath with \"/upgrade\", shown normally (SW_SHOWNORMAL)",
      Join(got, L"\n"), expected);
}

void ExpectNothingLaunched(Checks& checks, const RunObservation& run, const std::wstring& what) {
  std::vector<std::wstring> got;
  for (const qmstandin::ClientRecord& record : run.launches) got.push_back(Wide(record.line));
  checks.ExpectEqual(what, Join(got, L"\n"), L"");
}

}  // namespace qmtest::package
