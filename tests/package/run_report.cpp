#include "run_report.h"

#include <cwchar>

#include "driver_thresholds.h"
#include "text.h"

namespace qmtest::package {

namespace {

constexpr double kMsPerSecond = 1000.0;
constexpr DWORD kRebootRecorded = 1;
constexpr wchar_t kLogFalse[] = L"0";

std::wstring Field(const qmstandin::CallRecord& call, const char* name) { return Wide(call.Field(name)); }

// "[APPDIR]" and the like, against the final properties.
std::wstring Resolve(const RunObservation& run, const std::wstring& formatted) {
  std::wstring text;
  for (std::size_t at = 0; at < formatted.size();) {
    const std::size_t open = formatted.find(L'[', at);
    const std::size_t close = open == std::wstring::npos ? open : formatted.find(L']', open);
    if (close == std::wstring::npos) {
      text += formatted.substr(at);
      break;
    }
    text += formatted.substr(at, open - at);
    text += run.log.Property(formatted.substr(open + 1, close - open - 1)).value_or(L"");
    at = close + 1;
  }
  return text;
}

// What a type-51 action set. A deferred action's CustomActionData is not changed afterwards, so
// its final value is what was set; INSTALLDRIVER may be (CheckQuillmereRegistry), so it is shown
// as the formatted text resolved.
std::wstring SetterEffect(const RunObservation& run, const SampleAction& setter) {
  const SampleAction* target = FindAction(setter.source);
  if (target != nullptr && KindOf(*target) == ActionKind::kDeferred) {
    return std::wstring(L"CustomActionData of ") + setter.source + L" = " +
           Quoted(CustomActionData(run, setter.source));
  }
  return std::wstring(setter.source) + L" = " + Quoted(Resolve(run, setter.target));
}

std::wstring KindText(const SampleAction& action) {
  return KindOf(action) == ActionKind::kDeferred ? L"deferred" : L"immediate";
}

std::wstring InputText(const RunObservation& run, const SampleAction& action) {
  if (KindOf(action) == ActionKind::kDeferred)
    return L"CustomActionData = " + Quoted(CustomActionData(run, action.name));
  if (action.reads != nullptr) return std::wstring(action.reads) + L" = " + Quoted(FinalProperty(run, action.reads));
  return L"(no property)";
}

std::wstring DescribeResult(const std::wstring& result) {
  if (result == ResultText(ERROR_SUCCESS)) return L"result 0 (ERROR_SUCCESS)";
  if (result == ResultText(ERROR_INSTALL_FAILURE)) return L"result 1603 (ERROR_INSTALL_FAILURE)";
  return result;
}

std::wstring DescribeReceived(const qmstandin::ClientRecord& record) {
  const std::wstring bytes = Wide(qmstandin::HexText(record.bytes.data(), record.bytes.size()));
  std::wstring name;
  if (qmstandin::IsCommand(record.bytes, qmstandin::kStopCommandBytes)) name = L"StopCommand  (bytes ";
  if (qmstandin::IsCommand(record.bytes, qmstandin::kStartCommandBytes)) name = L"StartCommand (bytes ";
  if (name.empty()) return L"received on " + Wide(record.pipe) + L" bytes " + bytes;
  return L"received on " + Wide(record.pipe) + L" " + name + bytes + L")";
}

void ReportDecision(Report& report, const RunObservation& run) {
  const std::wstring reboot = FinalProperty(run, kRebootProperty);
  const bool recorded = run.reboot && *run.reboot == kRebootRecorded;
  if (ActionResult(run, kCheckQuillmereRegistry) == ResultText(ERROR_SUCCESS)) {
    if (recorded && reboot == kForceReboot) {
      report.Line(
          L"     decision: a reboot is recorded, so CheckQuillmereRegistry set REBOOT = \"force\" and asked the");
      report.Line(L"     installer for a restart at the end (MsiSetMode, MSIRUNMODE_REBOOTATEND); msiexec ended with");
      report.Line(L"     " + ExitCodeText(run.msiexec.exitCode));
      report.Line(
          L"     (Wine's msiexec restarts nothing and ends with 3010; Windows would restart at the end of this");
      report.Line(L"      /qn run and end with 1641)");
    } else if (recorded) {
      report.Line(L"     decision: a reboot is recorded, but REBOOT was already " + Quoted(reboot) +
                  L" (from the command line),");
      report.Line(L"     so CheckQuillmereRegistry left it and asked the installer for a restart at the end");
      report.Line(L"     (MsiSetMode, MSIRUNMODE_REBOOTATEND); msiexec ended with " +
                  ExitCodeText(run.msiexec.exitCode));
      report.Line(
          L"     (Windows does the same with /norestart: no restart and no prompt, and the exit code 3010 tells");
      report.Line(L"      whoever started msiexec that a restart is needed; \"Reboot\" = 1 keeps the need on record)");
    } else {
      report.Line(L"     decision: no reboot recorded, so CheckQuillmereRegistry set INSTALLDRIVER = \"NO\"");
    }
    return;
  }
  const bool removal = FinalProperty(run, kRemoveProperty) == kRemoveAll;
  if (run.msiexec.finished && run.msiexec.exitCode == ERROR_SUCCESS && !removal) {
    report.Line(L"     decision: the install action was handed \"NO\" (nothing to install), so CheckQuillmereRegistry");
    report.Line(recorded
                    ? L"     is not scheduled: the \"Reboot\" = 1 left by an earlier install forces no reboot again"
                    : L"     is not scheduled");
  }
}

}  // namespace

void ReportRun(Report& report, const RunObservation& run) {
  ReportCommand(report, run);
  ReportActions(report, run);
  ReportClient(report, run);
  ReportDriver(report, run);
  ReportShell(report, run);
}

void ReportCommand(Report& report, const RunObservation& run) {
  std::wstring command = L"   $ msiexec";
  for (const std::wstring& argument : run.arguments) command += L" " + argument;
  report.Line(command + L" /qn /l*v " + run.logName);
  const MsiexecResult& result = run.msiexec;
  if (!result.started) {
    report.Line(L"   ... msiexec did not start");
  } else if (!result.finished) {
    report.Line(Format(L"   ... msiexec was still running after %.1f s and was ended",
                       static_cast<double>(result.elapsedMs) / kMsPerSecond));
  } else {
    report.Line(Format(L"   ... msiexec finished after %.1f s, exit code %ls",
                       static_cast<double>(result.elapsedMs) / kMsPerSecond, ExitCodeText(result.exitCode).c_str()));
  }
}

void ReportActions(Report& report, const RunObservation& run) {
  report.Line(
      L"   Actions (from the verbose log; its \"Return value 1\" is result 0, \"Return value 0\" a failure, 1603 from "
      L"setupactions):");
  for (const SampleAction& action : kSampleActions) {
    if (KindOf(action) != ActionKind::kPropertySetter || ActionResult(run, action.name) == kNotRun) continue;
    report.Line(Format(L"     %-29ls type 51    sets %ls", action.name, SetterEffect(run, action).c_str()));
  }
  for (const SampleAction& action : kSampleActions) {
    if (KindOf(action) == ActionKind::kPropertySetter) continue;
    const std::wstring result = ActionResult(run, action.name);
    if (result == kNotRun) {
      report.Line(Format(L"     %-29ls %-10ls not run", action.name, KindText(action).c_str()));
    } else {
      report.Line(Format(L"     %-29ls %-10ls %-52ls %ls", action.name, KindText(action).c_str(),
                         InputText(run, action).c_str(), DescribeResult(result).c_str()));
    }
  }
  report.Line(L"     final properties: INSTALLDRIVER = " + Quoted(FinalProperty(run, kInstallDriverProperty)) +
              L", REBOOT = " + Quoted(FinalProperty(run, kRebootProperty)));
}

void ReportClient(Report& report, const RunObservation& run) {
  report.Line(L"   Client stand-in (running client and its agents):");
  if (run.client.empty()) report.Line(L"     (nothing received)");
  for (const qmstandin::ClientRecord& record : run.client) {
    report.Line(L"     " +
                (record.event == qmstandin::ClientEvent::kReceived ? DescribeReceived(record) : Wide(record.line)));
  }
  report.Line(L"   Client program launched by the installer (ExePath):");
  if (run.launches.empty()) report.Line(L"     (no launch)");
  for (const qmstandin::ClientRecord& record : run.launches) {
    if (record.event != qmstandin::ClientEvent::kLaunch) {
      report.Line(L"     " + Wide(record.line));
      continue;
    }
    report.Line(L"     launched: " + Wide(record.commandLine) + L"  (arguments " + Quoted(Wide(record.args)) +
                L", show command " + Wide(record.show) + L")");
  }
}

std::wstring DescribeDriverCall(const qmstandin::CallRecord& call) {
  if (call.entryPoint == qmstandin::kStatusEntryPoint) {
    const DWORD module = call.Number(qmstandin::kModuleField);
    std::wstring meaning;
    if (call.Field(qmstandin::kReturnField) == "0") {
      meaning = L"query failed";
    } else if (Field(call, qmstandin::kInstalledField) == kLogFalse) {
      meaning = L"not installed";
    } else {
      const DWORD high = call.Number(qmstandin::kHighField);
      const DWORD low = call.Number(qmstandin::kLowField);
      meaning = Dotted(high, low);
      for (const DriverThreshold& threshold : kDriverThresholds) {
        if (threshold.module != module) continue;
        meaning += IsOlder(high, low, threshold)
                       ? L", older than " + Dotted(threshold.high, threshold.low) + L" (outdated)"
                       : L" (current)";
      }
    }
    return L"GetModuleStatusW module " + Field(call, qmstandin::kModuleField) + L" -> " + meaning;
  }
  if (call.entryPoint == qmstandin::kInstallEntryPoint) {
    const std::string result = call.Field(qmstandin::kResultField);
    const bool written = result != qmstandin::kNotWritten;
    const bool reboot = written && (call.Number(qmstandin::kResultField) & kRebootNeededBit) != 0;
    return L"InstallW " + Field(call, qmstandin::kPackageField) + L" pnp=" + Field(call, qmstandin::kPlugAndPlayField) +
           L" modules=" + Field(call, qmstandin::kModulesField) + L" -> return " +
           Field(call, qmstandin::kReturnField) + L", result word " + Wide(result) +
           (reboot ? L" (reboot needed)" : L"");
  }
  return Wide(call.entryPoint);
}

void ReportDriver(Report& report, const RunObservation& run) {
  report.Line(L"   Driver stand-in (Bin\\cbfsinst.dll calls):");
  if (run.driverCalls.empty()) report.Line(L"     (no call)");
  for (const qmstandin::CallRecord& call : run.driverCalls) report.Line(L"     " + DescribeDriverCall(call));
  report.Line(L"     \"Reboot\" under HKLM\\SOFTWARE\\Quillmere (32-bit view): " + RebootText(run));
  ReportDecision(report, run);
}

void ReportShell(Report& report, const RunObservation& run) {
  using qmstandin::ShellEvent;
  report.Line(L"   Shell stand-in (C:\\windows\\explorer.exe):");
  if (run.shell.empty()) report.Line(L"     (nothing happened to the shell)");
  for (const qmstandin::ShellRecord& record : run.shell) {
    const std::wstring shell = Format(L"     shell %lu", record.pid);
    switch (record.event) {
      case ShellEvent::kStart:
        report.Line(shell + L" started: " + record.text);
        break;
      case ShellEvent::kWindowMessage:
        report.Line(shell + L": " + record.message + L" (wParam " + record.wParam + L", lParam " + record.lParam +
                    L") reached its window of class " + record.windowClass);
        break;
      case ShellEvent::kThreadMessage:
        report.Line(shell + L": thread " + record.message + Format(L" reached thread %d", record.thread));
        break;
      case ShellEvent::kExit:
        report.Line(shell + L" ended (" + record.text + Format(L"), %llu ms after its start", record.ms));
        break;
      default:
        break;
    }
  }
  report.Line(L"     shell processes now: " + (run.shellsNow.empty() ? std::wstring(L"none") : IdList(run.shellsNow)));
  report.Line(L"     startup marker: " + MarkerPath(run) + (run.markerExists ? L" exists" : L" absent"));
}

}  // namespace qmtest::package
