// What one msiexec run of the lifecycle left behind: its exit code and verbose log, what the
// stand-ins recorded meanwhile, and the prefix's registry and processes afterwards. The report
// shows it and the checks judge it; neither looks anywhere else.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cbfsinst_format.h"
#include "client_record.h"
#include "msiexec_run.h"
#include "prefix.h"
#include "sample_package.h"
#include "shell_record.h"

namespace qmtest::package {

struct RunObservation {
  std::wstring logName;                 // "1-install.log"
  std::vector<std::wstring> arguments;  // msiexec's, before /qn /l*v
  MsiexecResult msiexec;
  VerboseLog log;
  std::vector<qmstandin::ClientRecord> client;    // the running client and its agents
  std::vector<qmstandin::ClientRecord> launches;  // programs started as ExePath
  std::vector<qmstandin::CallRecord> driverCalls;
  std::vector<qmstandin::ShellRecord> shell;
  std::vector<DWORD> shellsNow;
  std::optional<DWORD> reboot;      // "Reboot" as a REG_DWORD
  bool rebootValuePresent = false;  // of any type
  std::wstring markerKey;           // this logon session's SessionInfo key, below HKCU
  bool markerExists = false;
  std::vector<InstalledProduct> products;
  std::optional<std::wstring> exePath;  // 32-bit view
  bool exePathIn64BitView = false;
  bool clientProgramPresent = false;
  bool clientRunning = false;                      // the client stand-in this program started
  std::map<std::string, std::string> driverState;  // cbfsinst.ini after the run
};

inline constexpr wchar_t kNotRun[] = L"not run";
inline constexpr wchar_t kUnset[] = L"<unset>";
inline constexpr wchar_t kAbsent[] = L"<absent>";
inline constexpr wchar_t kStartupMarker[] = L"StartupHasBeenRun";

// "0" (the log's "Return value 1"), "1603" ("Return value 0"; setupactions returns only 0 and
// 1603), "not run", or "log value <n>".
std::wstring ActionResult(const RunObservation& run, const wchar_t* action);
// The final value of a property, or "<unset>".
std::wstring FinalProperty(const RunObservation& run, const wchar_t* name);
// A deferred action's CustomActionData: the property named after it, set by its type-51 action.
std::wstring CustomActionData(const RunObservation& run, const wchar_t* action);
std::wstring RebootText(const RunObservation& run);  // "REG_DWORD 0x1" or "<absent>"
std::wstring RebootValueText(DWORD value);           // "REG_DWORD 0x1"
std::wstring ResultText(DWORD result);               // "0", as ActionResult gives it
std::wstring Versions(const RunObservation& run);    // "1.0.0 1.1.0"
std::wstring Dotted(DWORD high, DWORD low);          // "3.2.119.300"
std::wstring MarkerPath(const RunObservation& run);  // HKCU\...\StartupHasBeenRun
std::wstring IdList(const std::vector<DWORD>& ids);  // "544 1124"

}  // namespace qmtest::package
