#include "lifecycle.h"

#include <filesystem>
#include <functional>

#include "driver_thresholds.h"
#include "expectations.h"
#include "run_report.h"
#include "text.h"

namespace qmtest::package {

namespace {

constexpr wchar_t kShellStandin[] = L"shell_standin.exe";
constexpr wchar_t kLibraryWithoutStatus[] = L"cbfsinst_nostatus.dll";
constexpr wchar_t kShellProgram[] = L"\\explorer.exe";
constexpr wchar_t kSavedShellName[] = L"explorer.exe.wine";
constexpr wchar_t kSavedLibraryName[] = L"cbfsinst.dll.good";
constexpr wchar_t kClientLogName[] = L"client.log";
constexpr wchar_t kRunFolderPattern[] = L"qm-lifecycle-%lu-%llu";
constexpr wchar_t kPackageFolder[] = L"\\package\\";
constexpr DWORD kTempPathCapacity = MAX_PATH + 1;  // GetTempPathW's longest answer and the terminator

// The user whose client the installer signals, and that client's cache pipe.
constexpr wchar_t kSampleUser[] = L"sample.user";
constexpr wchar_t kSampleCache[] = L"QuillmereSampleCache";
// The first shell ignores the window messages and ends only on the thread WM_QUIT of the first
// quit pass, so the run goes through the close request and the quit stage; the shells that the
// action starts take no arguments and end on the close request.
constexpr wchar_t kFirstShellArguments[] = L"--mode thread-quit";
// Wine gives the GUI thread of the stand-in an IME window too; the close request reaches it.
constexpr wchar_t kImeWindowClass[] = L"IME";

constexpr wchar_t kInstall[] = L"/i";
constexpr wchar_t kUninstall[] = L"/x";
constexpr wchar_t kPlugAndPlay[] = L"DRIVERASPNP=1";
// A repair in properties: msiexec /fvomus sets the same. Wine's msiexec /f takes no package path
// (and with the product code it fails without a log).
constexpr wchar_t kReinstallAll[] = L"REINSTALL=ALL";
constexpr wchar_t kReinstallMode[] = L"REINSTALLMODE=vomus";
constexpr wchar_t kReallySuppress[] = L"ReallySuppress";

constexpr DWORD kStartWaitMs = 10000;
constexpr DWORD kSettleMs = 10000;
constexpr DWORD kPollMs = 100;
constexpr std::size_t kOneRecord = 1;
constexpr int kOneProbe = 1;
constexpr int kTwoProbes = 2;
constexpr DWORD kPlugAndPlayOff = 0;
constexpr DWORD kPlugAndPlayOn = 1;
constexpr DWORD kNoRebootWord = 0x00000000;
constexpr DWORD kRebootWord = 0x00000001;
constexpr DWORD kNoRebootRecorded = 0;
constexpr DWORD kRebootRecorded = 1;
// An install that needs a restart ends so once CheckQuillmereRegistry asked for one: where the
// restart is suppressed (REBOOT=ReallySuppress, /norestart) on Windows too, and under Wine always,
// since Wine's msiexec restarts nothing (Windows restarts a /qn run with REBOOT=force and gives 1641).
constexpr DWORD kRestartNeeded = ERROR_SUCCESS_REBOOT_REQUIRED;
constexpr int kOneRestart = 1;
constexpr int kRestartTwice = 2;  // Wine: the old product's removal restarts the shell too
// An installed module 1 older than its threshold (3.2.100.0), module 2 current (3.2.118.0).
constexpr int kFirstModule = 1;
constexpr int kSecondModule = 2;
constexpr DWORD kOutdatedHigh = 0x00030002;
constexpr DWORD kOutdatedLow = 0x00640000;

}  // namespace

Lifecycle::Lifecycle(Report& report, Checks& checks, Progress& progress)
    : report_(report),
      checks_(checks),
      progress_(progress),
      shellPath_(WindowsDirectory() + kShellProgram),
      clientLog_(L""),
      launchLog_(InAppDir(qmstandin::kLaunchLogName)),
      driverLog_(InAppDir(kBinFolder) + qmstandin::kLogName),
      shellLog_(shellPath_ + qmstandin::kShellLogSuffix) {}

Lifecycle::~Lifecycle() { Restore(); }

void Lifecycle::Note(const std::wstring& text) { report_.Line(L"   ... " + text); }

std::wstring Lifecycle::Package(const wchar_t* version) const { return packageFolder_ + PackageFileName(version); }

bool Lifecycle::Prepare(const std::wstring& keepLogsFolder) {
  keepLogsFolder_ = keepLogsFolder;
  // This program lives in <build>\bin; the packages in <build>\package.
  binFolder_ = ParentFolder(OwnProgramPath());
  packageFolder_ = ParentFolder(binFolder_) + kPackageFolder;
  std::vector<std::wstring> needed = {binFolder_ + L"\\" + kShellStandin, binFolder_ + L"\\" + kLibraryWithoutStatus};
  for (const wchar_t* version : kVersions) needed.push_back(Package(version));
  for (const std::wstring& path : needed) {
    if (!FileExists(path)) {
      report_.Line(L"missing build output: " + path);
      return false;
    }
  }
  const std::optional<std::wstring> marker = SessionInfoKey();
  if (!marker) {
    report_.Line(L"cannot tell the logon session's marker key");
    return false;
  }
  markerKey_ = *marker;
  if (FileExists(kAppDir)) {
    report_.Line(std::wstring(L"the prefix already has ") + kAppDir + L"; run in a fresh prefix");
    return false;
  }

  wchar_t temp[kTempPathCapacity] = {};
  const DWORD length = GetTempPathW(kTempPathCapacity, temp);
  if (length == 0 || length >= kTempPathCapacity) {
    report_.Line(L"cannot tell the temporary folder");
    return false;
  }
  const std::wstring folder =
      std::wstring(temp, length) +
      Format(kRunFolderPattern, static_cast<unsigned long>(GetCurrentProcessId()), GetTickCount64());
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    report_.Line(L"cannot make the run folder " + folder);
    return false;
  }
  runFolder_ = folder;
  clientLog_ = StandinLog(runFolder_ + L"\\" + kClientLogName);
  (void)WriteWholeFile(clientLog_.path(), "");

  // Keys that other tests of the same prefix may own are saved and put back afterwards.
  savedMachineKey_ = SaveKey(HKEY_LOCAL_MACHINE, kQuillmereKey, KEY_WOW64_32KEY);
  savedUserKey_ = SaveKey(HKEY_CURRENT_USER, kQuillmereKey, KEY_WOW64_64KEY);
  stateSaved_ = true;
  return true;
}

void Lifecycle::Run() {
  const UpgradeCase toSecond = {L"4-upgrade.log",
                                kFirstVersion,
                                kSecondVersion,
                                {},
                                false,
                                kForceReboot,
                                L"CheckQuillmereRegistry set REBOOT instead"};
  const UpgradeCase toThird = {L"6-upgrade-really-suppress.log",
                               kSecondVersion,
                               kThirdVersion,
                               {std::wstring(kRebootProperty) + L"=" + kReallySuppress},
                               true,
                               kReallySuppress,
                               L"a reboot is recorded: CheckQuillmereRegistry leaves both and asks for the restart"};
  struct Step {
    std::wstring title;          // the progress line's and the report's
    std::wstring circumstances;  // the report's only
    std::function<void()> run;
  };
  const Step steps[] = {
      {std::wstring(L"install ") + kFirstVersion,
       L"fresh; no client running; the stand-in shell runs and ends only on a thread WM_QUIT",
       [this] { StepInstall(); }},
      {std::wstring(L"maintenance run of ") + kFirstVersion + L" with " + kPlugAndPlay,
       L"the client runs; the driver was removed", [this] { StepMaintenance(); }},
      {L"maintenance run, vendor library without GetModuleStatusW", L"the client runs",
       [this] { StepBrokenLibrary(); }},
      {std::wstring(L"upgrade to ") + kSecondVersion,
       L"the client runs; the installed driver is outdated and its install needs a reboot",
       [this, &toSecond] { StepUpgrade(toSecond); }},
      {std::wstring(L"repair of ") + kSecondVersion + L" after the upgrade that needed a reboot",
       L"the client runs; the driver is current; \"Reboot\" is still 1", [this] { StepRepair(); }},
      {std::wstring(L"upgrade to ") + kThirdVersion + L" with REBOOT=" + kReallySuppress,
       L"the client runs; the driver is outdated again and its install needs a reboot",
       [this, &toThird] { StepUpgrade(toThird); }},
      {std::wstring(L"uninstall ") + kThirdVersion, L"the client runs", [this] { StepUninstall(); }},
  };

  progress_.Begin(L"preparing the prefix (stand-in shell, the client's registry)");
  PrepareShellAndClient();
  progress_.End();
  int number = 0;
  for (const Step& step : steps) {
    ++number;
    progress_.Begin(Format(L"step %d: %ls", number, step.title.c_str()));
    report_.Line(L"");
    report_.Line(Format(L"== Step %d: %ls (%ls)", number, step.title.c_str(), step.circumstances.c_str()));
    step.run();
    progress_.End();
  }
}

// --- the steps -------------------------------------------------------------------------------

void Lifecycle::PrepareShellAndClient() {
  report_.Line(L"== Preparing the prefix");
  Note(Format(L"the client's per-user registry: LastUsedUserName = \"%ls\", its CacheName = \"%ls\"", kSampleUser,
              kSampleCache));
  const std::wstring userKey = std::wstring(kQuillmereKey) + L"\\" + kUsersKey + L"\\" + kSampleUser;
  checks_.Expect(L"the client's per-user registry is written",
                 WriteText(HKEY_CURRENT_USER, kQuillmereKey, kLastUserValue, kSampleUser, KEY_WOW64_64KEY) &&
                     WriteText(HKEY_CURRENT_USER, userKey, kCacheNameValue, kSampleCache, KEY_WOW64_64KEY));
  Note(
      L"replacing C:\\windows\\explorer.exe by the stand-in shell and starting it (Wine's desktop runs from system32)");
  checks_.Expect(L"the stand-in shell runs as C:\\windows\\explorer.exe", StartShellStandin());
  const std::vector<DWORD> shells = ShellProcessIds();
  shell_ = shells.size() == 1 ? shells.front() : 0;
  report_.Line(L"   shell process: " + (shells.empty() ? std::wstring(L"none") : IdList(shells)) +
               L"; marker key of this logon session: HKCU\\" + markerKey_);
  report_.Line(L"   exit codes below are msiexec's own, from GetExitCodeProcess inside the prefix (`wine msiexec`");
  report_.Line(
      L"   seen from Linux cuts them to 8 bits: 1603 shows as 67, 3010 as 194); Wine's verbose log shows only");
  report_.Line(
      L"   \"Return value 1/0\" and logs an action that crashed as \"Return value 1\": the stand-ins' records");
  report_.Line(L"   below show what each action did");
}

void Lifecycle::StepInstall() {
  ClearMarker();
  const DWORD shell = shell_;
  const RunObservation run =
      RunPackage(L"1-install.log", {kInstall, Package(kFirstVersion)}, Settle{&launchLog_, kOneRecord});
  ExpectExitCode(checks_, run, ERROR_SUCCESS);
  ExpectExePath(checks_, run);
  ExpectNotRun(checks_, run, kTestDrivers);
  ExpectResult(checks_, run, kStopClient, ERROR_SUCCESS);
  checks_.Expect(L"StopClient found no client: nothing was received", run.client.empty());
  checks_.ExpectEqual(L"InstallDrivers got the install folder " + Quoted(kAppDir),
                      CustomActionData(run, kInstallDrivers), kAppDir);
  ExpectResult(checks_, run, kInstallDrivers, ERROR_SUCCESS);
  ExpectNotRun(checks_, run, kInstallDriversAsPnP);
  ExpectDriverInstalled(checks_, run, kOneProbe, kPlugAndPlayOff, kNoRebootWord);
  ExpectReboot(checks_, run, kNoRebootRecorded);
  ExpectResult(checks_, run, kCheckQuillmereRegistry, ERROR_SUCCESS);
  ExpectProperty(checks_, run, kInstallDriverProperty, kNoMarker);
  ExpectProperty(checks_, run, kRebootProperty, kUnset);
  ExpectResult(checks_, run, kRestartExplorer, ERROR_SUCCESS);
  // The close request reaches every top-level window: the stand-in's own and the IME window.
  std::vector<std::wstring> quitStage;
  for (const qmstandin::ShellRecord& record : run.shell) {
    if (record.pid != shell) continue;
    if (record.event == qmstandin::ShellEvent::kWindowMessage && record.message == qmstandin::kQuitName) {
      quitStage.push_back(Format(L"window %d ", record.thread) + record.windowClass);
    } else if (record.event == qmstandin::ShellEvent::kThreadMessage && record.message == qmstandin::kQuitName) {
      quitStage.push_back(Format(L"thread %d ", record.thread) + record.message);
    } else if (record.event == qmstandin::ShellEvent::kExit) {
      quitStage.push_back(L"exit " + record.text);
    }
  }
  const std::vector<std::wstring> expectedQuitStage = {
      std::wstring(L"window 0 ") + qmstandin::kShellWindowClass, std::wstring(L"window 0 ") + kImeWindowClass,
      std::wstring(L"thread 0 ") + qmstandin::kQuitName, std::wstring(L"exit ") + qmstandin::kEndedOnThreadQuit};
  checks_.ExpectEqual(
      L"the first shell ignored the close request (WM_QUIT on its windows), then the quit stage's thread "
      L"WM_QUIT reached its main thread and it ended",
      Join(quitStage, L"\n"), Join(expectedQuitStage, L"\n"));
  shell_ = ExpectShellRestarted(checks_, run, shell, kOneRestart);
  ExpectResult(checks_, run, kStartClient, ERROR_SUCCESS);
  ExpectLaunched(checks_, run);
}

void Lifecycle::StepMaintenance() {
  Note(Format(L"starting the client stand-in as the user's running client (cache pipe \"%ls\")", kSampleCache));
  checks_.Expect(L"the client stand-in is up", StartClientStandin());
  Note(L"clearing the driver stand-in's record: the driver is not installed any more");
  (void)WriteDriverState({{qmstandin::kInstallResultKey, kNoRebootWord}});
  ClearMarker();
  const RunObservation run = RunPackage(L"2-maintenance.log", {kInstall, Package(kFirstVersion), kPlugAndPlay},
                                        Settle{&clientLog_, kOneRecord});
  ExpectExitCode(checks_, run, ERROR_SUCCESS);
  ExpectNotRun(checks_, run, kStopClient);
  ExpectResult(checks_, run, kTestDrivers, ERROR_SUCCESS);
  checks_.ExpectEqual(L"TestDrivers set INSTALLDRIVER: InstallDriversAsPnP got " + Quoted(kAppDir),
                      CustomActionData(run, kInstallDriversAsPnP), kAppDir);
  ExpectNotRun(checks_, run, kInstallDrivers);
  ExpectResult(checks_, run, kInstallDriversAsPnP, ERROR_SUCCESS);
  ExpectDriverInstalled(checks_, run, kTwoProbes, kPlugAndPlayOn, kNoRebootWord);
  ExpectReboot(checks_, run, kNoRebootRecorded);
  ExpectProperty(checks_, run, kInstallDriverProperty, kNoMarker);
  ExpectProperty(checks_, run, kRebootProperty, kUnset);
  ExpectResult(checks_, run, kRestartExplorer, ERROR_SUCCESS);
  checks_.ExpectEqual(L"RestartExplorer got no \"NO\" (maintenance)", CustomActionData(run, kRestartExplorer), L"");
  ExpectShellUntouched(checks_, run, shell_);
  ExpectResult(checks_, run, kStartClient, ERROR_SUCCESS);
  const std::wstring cachePipe = std::wstring(qmstandin::kPipePrefix) + kSampleCache;
  const std::vector<std::uint8_t> start(qmstandin::kStartCommandBytes.begin(), qmstandin::kStartCommandBytes.end());
  std::vector<std::wstring> received;
  for (const qmstandin::ClientRecord& record : run.client) received.push_back(Wide(record.line));
  checks_.ExpectEqual(L"the running client was signalled: StartCommand (" +
                          Wide(qmstandin::HexText(start.data(), start.size())) + L") on " + cachePipe,
                      Join(received, L"\n"), Wide(qmstandin::ReceivedRecord(Utf8(cachePipe), start)));
  ExpectNothingLaunched(checks_, run, L"nothing was launched");
  checks_.Expect(L"the client still runs", run.clientRunning);
}

void Lifecycle::StepBrokenLibrary() {
  Note(L"replacing Bin\\cbfsinst.dll by the stand-in built without GetModuleStatusW");
  const std::wstring library = InAppDir(kVendorLibrary);
  const std::wstring saved = runFolder_ + L"\\" + kSavedLibraryName;
  checks_.Expect(L"Bin\\cbfsinst.dll is the build without GetModuleStatusW",
                 CopyFileW(library.c_str(), saved.c_str(), FALSE) &&
                     CopyFileW((binFolder_ + L"\\" + kLibraryWithoutStatus).c_str(), library.c_str(), FALSE));
  const DWORD shell = shell_;
  const RunObservation run = RunPackage(L"3-broken-library.log", {kInstall, Package(kFirstVersion)}, std::nullopt);
  const bool putBack = CopyFileW(saved.c_str(), library.c_str(), FALSE) != FALSE;
  ExpectExitCode(checks_, run, ERROR_INSTALL_FAILURE);
  ExpectResult(checks_, run, kTestDrivers, ERROR_INSTALL_FAILURE);
  checks_.ExpectEqual(
      L"the installation stopped there: no deferred action ran",
      Join({ActionResult(run, kInstallDrivers), ActionResult(run, kRestartExplorer), ActionResult(run, kStartClient)},
           L", "),
      Join({kNotRun, kNotRun, kNotRun}, L", "));
  ExpectNotRun(checks_, run, kCheckQuillmereRegistry);
  checks_.Expect(L"the client heard nothing and still runs", run.client.empty() && run.clientRunning);
  checks_.ExpectEqual(L"the shell was left alone", IdList(run.shellsNow), Decimal(shell));
  ExpectVersions(checks_, run, std::wstring(kFirstVersion) + L" is still registered", kFirstVersion);
  checks_.Expect(L"the good Bin\\cbfsinst.dll is back", putBack);
}

void Lifecycle::StepUpgrade(const UpgradeCase& upgrade) {
  if (upgrade.startClient) {
    Note(L"starting the client stand-in again");
    checks_.Expect(L"the client stand-in is up", StartClientStandin());
  }
  const DriverThreshold& first = kDriverThresholds[0];
  Note(L"the driver stand-in now reports module " + Hex32(first.module) + L" at " +
       Dotted(kOutdatedHigh, kOutdatedLow) + L" (below " + Dotted(first.high, first.low) +
       L") and an install that needs a reboot");
  (void)WriteDriverState(
      {{qmstandin::ModuleKey(kFirstModule, qmstandin::kInstalledLeaf), qmstandin::kInstalledFlag},
       {qmstandin::ModuleKey(kFirstModule, qmstandin::kHighLeaf), kOutdatedHigh},
       {qmstandin::ModuleKey(kFirstModule, qmstandin::kLowLeaf), kOutdatedLow},
       {qmstandin::ModuleKey(kSecondModule, qmstandin::kInstalledLeaf), qmstandin::kInstalledFlag},
       {qmstandin::ModuleKey(kSecondModule, qmstandin::kHighLeaf), qmstandin::kDefaultInstalledHigh[kSecondModule - 1]},
       {qmstandin::ModuleKey(kSecondModule, qmstandin::kLowLeaf), qmstandin::kDefaultInstalledLow[kSecondModule - 1]},
       {qmstandin::kInstallResultKey, kRebootWord}});
  ClearMarker();
  const DWORD shell = shell_;
  std::vector<std::wstring> arguments = {kInstall, Package(upgrade.to)};
  arguments.insert(arguments.end(), upgrade.properties.begin(), upgrade.properties.end());
  const RunObservation run = RunPackage(upgrade.logName, arguments, Settle{&launchLog_, kOneRecord});
  ExpectExitCode(checks_, run, kRestartNeeded);
  ExpectVersions(checks_, run, std::wstring(upgrade.from) + L" was removed, " + upgrade.to + L" is registered",
                 upgrade.to);
  ExpectExePath(checks_, run);
  ExpectResult(checks_, run, kStopClient, ERROR_SUCCESS);
  ExpectClientStopped(checks_, run);
  ExpectResult(checks_, run, kTestDrivers, ERROR_SUCCESS);
  checks_.ExpectEqual(L"TestDrivers set INSTALLDRIVER: InstallDrivers got " + Quoted(kAppDir),
                      CustomActionData(run, kInstallDrivers), kAppDir);
  ExpectResult(checks_, run, kInstallDrivers, ERROR_SUCCESS);
  ExpectDriverInstalled(checks_, run, kTwoProbes, kPlugAndPlayOff, kRebootWord);
  ExpectReboot(checks_, run, kRebootRecorded);
  ExpectResult(checks_, run, kCheckQuillmereRegistry, ERROR_SUCCESS);
  ExpectProperty(checks_, run, kRebootProperty, upgrade.reboot);
  checks_.ExpectEqual(std::wstring(L"INSTALLDRIVER kept the folder (") + upgrade.installDriverWhy + L")",
                      FinalProperty(run, kInstallDriverProperty), kAppDir);
  ExpectResult(checks_, run, kRestartExplorer, ERROR_SUCCESS);
  report_.Line(
      Format(L"   (Wine's RemoveExistingProducts removes %ls through MsiConfigureProductEx with \"REMOVE=ALL\" only,",
             upgrade.from));
  report_.Line(
      Format(L"    without UPGRADINGPRODUCTCODE, so %ls's own removal also runs StopClient and restarts the shell;",
             upgrade.from));
  report_.Line(L"    on Windows the UPGRADINGPRODUCTCODE conditions skip both: the shell is restarted once.)");
  shell_ = ExpectShellRestarted(checks_, run, shell, kRestartTwice);
  ExpectResult(checks_, run, kStartClient, ERROR_SUCCESS);
  ExpectLaunched(checks_, run);
}

void Lifecycle::StepRepair() {
  Note(L"starting the client stand-in again");
  checks_.Expect(L"the client stand-in is up", StartClientStandin());
  Note(L"the driver stand-in keeps what the upgrade's install recorded: both modules current");
  ClearMarker();
  const DWORD shell = shell_;
  const RunObservation run =
      RunPackage(L"5-repair.log", {kInstall, Package(kSecondVersion), kReinstallAll, kReinstallMode},
                 Settle{&launchLog_, kOneRecord});
  ExpectExitCode(checks_, run, ERROR_SUCCESS);
  ExpectVersions(checks_, run, std::wstring(kSecondVersion) + L" is still the one registered", kSecondVersion);
  ExpectExePath(checks_, run);
  ExpectResult(checks_, run, kStopClient, ERROR_SUCCESS);
  ExpectClientStopped(checks_, run);
  ExpectResult(checks_, run, kTestDrivers, ERROR_SUCCESS);
  ExpectDriverCurrent(checks_, run, kTwoProbes);
  checks_.ExpectEqual(L"InstallDrivers got \"NO\" (driver current)", CustomActionData(run, kInstallDrivers), kNoMarker);
  ExpectResult(checks_, run, kInstallDrivers, ERROR_SUCCESS);
  ExpectNotRun(checks_, run, kInstallDriversAsPnP);
  checks_.ExpectEqual(L"\"Reboot\" = 1 still, from the upgrade's driver install", RebootText(run),
                      RebootValueText(kRebootRecorded));
  ExpectNotRun(checks_, run, kCheckQuillmereRegistry);
  checks_.ExpectEqual(L"REBOOT = \"<unset>\" in the log: the reboot that the upgrade asked for is not forced again",
                      FinalProperty(run, kRebootProperty), kUnset);
  ExpectProperty(checks_, run, kInstallDriverProperty, kNoMarker);
  ExpectResult(checks_, run, kRestartExplorer, ERROR_SUCCESS);
  checks_.ExpectEqual(L"RestartExplorer got no \"NO\" (maintenance)", CustomActionData(run, kRestartExplorer), L"");
  ExpectShellUntouched(checks_, run, shell);
  ExpectResult(checks_, run, kStartClient, ERROR_SUCCESS);
  ExpectLaunched(checks_, run);
}

void Lifecycle::StepUninstall() {
  Note(L"starting the client stand-in again");
  checks_.Expect(L"the client stand-in is up", StartClientStandin());
  ClearMarker();
  const DWORD shell = shell_;
  const RunObservation run = RunPackage(L"7-uninstall.log", {kUninstall, Package(kThirdVersion)}, std::nullopt);
  ExpectExitCode(checks_, run, ERROR_SUCCESS);
  ExpectVersions(checks_, run, L"no version is registered", L"");
  checks_.Expect(L"the client program was removed", !run.clientProgramPresent);
  checks_.Expect(L"ExePath was removed", !run.exePath && !run.exePathIn64BitView);
  ExpectResult(checks_, run, kStopClient, ERROR_SUCCESS);
  ExpectClientStopped(checks_, run);
  ExpectNotRun(checks_, run, kTestDrivers);
  checks_.ExpectEqual(L"InstallDrivers got \"NO\" and did nothing", CustomActionData(run, kInstallDrivers), kNoMarker);
  ExpectResult(checks_, run, kInstallDrivers, ERROR_SUCCESS);
  checks_.Expect(L"the vendor library was not loaded", run.driverCalls.empty());
  ExpectNotRun(checks_, run, kCheckQuillmereRegistry);
  ExpectResult(checks_, run, kRestartExplorer, ERROR_SUCCESS);
  shell_ = ExpectShellRestarted(checks_, run, shell, kOneRestart);
  ExpectResult(checks_, run, kStartClient, ERROR_SUCCESS);
  ExpectNothingLaunched(checks_, run, L"StartClient got no \"NO\": nothing launched");
}

// --- one msiexec run -------------------------------------------------------------------------

RunObservation Lifecycle::RunPackage(const wchar_t* logName, const std::vector<std::wstring>& arguments,
                                     std::optional<Settle> settle) {
  for (StandinLog* log : {&clientLog_, &launchLog_, &driverLog_, &shellLog_}) log->Mark();
  const MsiexecResult result = RunMsiexec(arguments, runFolder_ + L"\\" + logName, runFolder_);
  if (settle) (void)settle->log->WaitForNewLines(settle->lines, kSettleMs);
  RunObservation run = Observe(logName, arguments, result);
  ReportRun(report_, run);
  report_.Line(L"   Expected effects:");
  return run;
}

RunObservation Lifecycle::Observe(const wchar_t* logName, const std::vector<std::wstring>& arguments,
                                  const MsiexecResult& result) {
  RunObservation run;
  run.logName = logName;
  run.arguments = arguments;
  run.msiexec = result;
  run.log = VerboseLog::Read(runFolder_ + L"\\" + logName);
  for (const std::string& line : clientLog_.NewLines()) run.client.push_back(qmstandin::ParseClientRecord(line));
  for (const std::string& line : launchLog_.NewLines()) run.launches.push_back(qmstandin::ParseClientRecord(line));
  for (const std::string& line : driverLog_.NewLines()) run.driverCalls.push_back(qmstandin::ParseCallRecord(line));
  for (const std::string& line : shellLog_.NewLines()) run.shell.push_back(qmstandin::ParseShellRecord(Wide(line)));
  run.shellsNow = ShellProcessIds();
  run.reboot = ReadDword(HKEY_LOCAL_MACHINE, kQuillmereKey, kRebootValue, KEY_WOW64_32KEY);
  run.rebootValuePresent = ValueExists(HKEY_LOCAL_MACHINE, kQuillmereKey, kRebootValue, KEY_WOW64_32KEY);
  run.markerKey = markerKey_;
  run.markerExists = KeyExists(HKEY_CURRENT_USER, markerKey_ + L"\\" + kStartupMarker, KEY_WOW64_64KEY);
  run.products = InstalledProducts(kProductName);
  run.exePath = ReadText(HKEY_LOCAL_MACHINE, kQuillmereKey, kExePathValue, KEY_WOW64_32KEY);
  run.exePathIn64BitView = ValueExists(HKEY_LOCAL_MACHINE, kQuillmereKey, kExePathValue, KEY_WOW64_64KEY);
  run.clientProgramPresent = FileExists(InAppDir(kClientProgram));
  run.clientRunning = client_ && IsRunning(*client_);
  const std::optional<std::string> state = ReadWholeFile(InAppDir(kBinFolder) + qmstandin::kConfigName);
  std::string key;
  std::string value;
  for (const std::string& line : CompleteLines(state.value_or(""))) {
    if (qmstandin::ParseSetting(line, &key, &value)) run.driverState[key] = value;
  }
  return run;
}

// --- the stand-ins ---------------------------------------------------------------------------

// The shell restart selects processes whose executable is <Windows directory>\explorer.exe.
// Wine's own desktop process runs from system32\explorer.exe, so the copy in the Windows
// directory can be swapped for the stand-in without touching the desktop.
bool Lifecycle::StartShellStandin() {
  savedShellPath_ = runFolder_ + L"\\" + kSavedShellName;
  if (!CopyFileW(shellPath_.c_str(), savedShellPath_.c_str(), TRUE)) return false;
  shellSaved_ = true;
  if (!CopyFileW((binFolder_ + L"\\" + kShellStandin).c_str(), shellPath_.c_str(), FALSE)) return false;
  (void)DeleteFileW(shellLog_.path().c_str());
  shellLog_.Mark();
  // The shell lives on by itself: RestartExplorer ends it.
  if (!StartProcess(shellPath_, kFirstShellArguments, WindowsDirectory())) return false;
  const ULONGLONG deadline = GetTickCount64() + kStartWaitMs;
  for (;;) {
    for (const std::string& line : shellLog_.NewLines()) {
      if (qmstandin::ParseShellRecord(Wide(line)).event == qmstandin::ShellEvent::kReady) return true;
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
}

// Plays the user's running client: the mutex, the two agent pipes and the user's cache pipe.
bool Lifecycle::StartClientStandin() {
  clientLog_.Mark();
  client_ = StartProcess(InAppDir(kClientProgram),
                         L"client --log " + QuoteArgument(clientLog_.path()) + L" --cache " + kSampleCache, kAppDir);
  if (!client_) return false;
  const ULONGLONG deadline = GetTickCount64() + kStartWaitMs;
  for (;;) {
    for (const std::string& line : clientLog_.NewLines()) {
      if (qmstandin::ParseClientRecord(line).event == qmstandin::ClientEvent::kReady) return true;
    }
    if (GetTickCount64() >= deadline || !IsRunning(*client_)) return false;
    Sleep(kPollMs);
  }
}

// The run deletes only this logon session's own key, whose name it made itself.
void Lifecycle::ClearMarker() { (void)DeleteKeyTree(HKEY_CURRENT_USER, markerKey_, KEY_WOW64_64KEY); }

bool Lifecycle::WriteDriverState(const std::vector<std::pair<std::string, DWORD>>& settings) {
  std::string text;
  for (const auto& [key, value] : settings) text += key + "=" + qmstandin::Hex32(value) + "\n";
  return WriteWholeFile(InAppDir(kBinFolder) + qmstandin::kConfigName, text);
}

// --- putting the prefix back -----------------------------------------------------------------

void Lifecycle::KeepLogs() {
  if (keepLogsFolder_.empty() || runFolder_.empty()) return;
  (void)CreateDirectoryW(keepLogsFolder_.c_str(), nullptr);
  const std::wstring standinLogs[] = {launchLog_.path(), driverLog_.path(), shellLog_.path()};
  for (const std::wstring& path : standinLogs) {
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    (void)CopyFileW(path.c_str(), (keepLogsFolder_ + L"\\" + name).c_str(), FALSE);
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(runFolder_, ignored)) {
    if (entry.path().extension() != L".log") continue;
    (void)CopyFileW(entry.path().c_str(), (keepLogsFolder_ + L"\\" + entry.path().filename().wstring()).c_str(), FALSE);
  }
}

void Lifecycle::Restore() {
  if (restored_) return;
  restored_ = true;
  if (runFolder_.empty()) return;
  std::error_code ignored;
  if (!stateSaved_) {
    std::filesystem::remove_all(runFolder_, ignored);
    return;
  }
  if (client_ && IsRunning(*client_)) {
    (void)TerminateProcess(client_->handle.get(), 0);
    (void)WaitForSingleObject(client_->handle.get(), kStartWaitMs);
  }
  client_.reset();
  KeepLogs();
  // A run that stopped half-way leaves the product installed.
  int leftover = 0;
  for (const InstalledProduct& product : InstalledProducts(kProductName)) {
    (void)RunMsiexec({kUninstall, product.productCode}, runFolder_ + Format(L"\\cleanup-%d.log", ++leftover),
                     runFolder_);
  }
  for (DWORD id : ShellProcessIds()) (void)EndShell(id);
  if (shellSaved_) {
    (void)CopyFileW(savedShellPath_.c_str(), shellPath_.c_str(), FALSE);
    (void)DeleteFileW(shellLog_.path().c_str());
  }
  std::filesystem::remove_all(std::filesystem::path(kAppDir), ignored);
  ClearMarker();
  (void)RestoreKey(HKEY_LOCAL_MACHINE, kQuillmereKey, KEY_WOW64_32KEY, savedMachineKey_);
  (void)RestoreKey(HKEY_CURRENT_USER, kQuillmereKey, KEY_WOW64_64KEY, savedUserKey_);
  std::filesystem::remove_all(runFolder_, ignored);
}

}  // namespace qmtest::package
