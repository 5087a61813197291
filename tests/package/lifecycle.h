// The sample package's lifecycle in the current Wine prefix (an X display must be up): install,
// maintenance, a broken vendor library, upgrade, repair, an upgrade under REBOOT=ReallySuppress
// and removal, each run by msiexec /qn with the stand-in client, driver library and shell, each
// reported and checked. Afterwards the prefix is put back as it was.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "observation.h"
#include "prefix.h"
#include "report.h"
#include "standin_log.h"

namespace qmtest::package {

class Lifecycle {
 public:
  Lifecycle(Report& report, Checks& checks, Progress& progress);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  ~Lifecycle();  // Restore(), when it has not run yet

  // Finds the build's outputs, makes the run folder and saves what the run changes. False, with
  // the reason in the report, when the run cannot start; nothing was changed then.
  bool Prepare(const std::wstring& keepLogsFolder);
  void Run();
  // Ends what the run started and puts the prefix back as it was.
  void Restore();

 private:
  struct UpgradeCase {
    const wchar_t* logName;
    const wchar_t* from;
    const wchar_t* to;
    std::vector<std::wstring> properties;  // on msiexec's command line
    bool startClient;                      // the client is not running yet
    const wchar_t* reboot;                 // REBOOT at the end
    const wchar_t* installDriverWhy;       // why INSTALLDRIVER kept the folder
  };
  struct Settle {
    const StandinLog* log;
    std::size_t lines;
  };

  void PrepareShellAndClient();
  void StepInstall();
  void StepMaintenance();
  void StepBrokenLibrary();
  void StepUpgrade(const UpgradeCase& upgrade);
  void StepRepair();
  void StepUninstall();

  RunObservation RunPackage(const wchar_t* logName, const std::vector<std::wstring>& arguments,
                            std::optional<Settle> settle);
  RunObservation Observe(const wchar_t* logName, const std::vector<std::wstring>& arguments,
                         const MsiexecResult& result);

  bool StartShellStandin();
  bool StartClientStandin();
  void ClearMarker();
  bool WriteDriverState(const std::vector<std::pair<std::string, DWORD>>& settings);
  void KeepLogs();
  std::wstring Package(const wchar_t* version) const;
  void Note(const std::wstring& text);  // "   ... text"

  Report& report_;
  Checks& checks_;
  Progress& progress_;

  std::wstring binFolder_;
  std::wstring packageFolder_;
  std::wstring runFolder_;
  std::wstring keepLogsFolder_;
  std::wstring shellPath_;       // the Windows directory's explorer.exe
  std::wstring savedShellPath_;  // Wine's own, while the stand-in takes its place
  std::wstring markerKey_;
  StandinLog clientLog_;
  StandinLog launchLog_;
  StandinLog driverLog_;
  StandinLog shellLog_;

  SavedKey savedMachineKey_;
  SavedKey savedUserKey_;
  bool stateSaved_ = false;
  bool shellSaved_ = false;
  bool restored_ = false;
  std::optional<ChildProcess> client_;
  DWORD shell_ = 0;  // the stand-in shell that runs now
};

}  // namespace qmtest::package
