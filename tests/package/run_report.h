// The report of one msiexec run: the command and its exit code, what each action got and
// returned, what the client, driver and shell stand-ins saw, the final INSTALLDRIVER and REBOOT,
// the "Reboot" value and the startup marker.
#pragma once

#include "observation.h"
#include "report.h"

namespace qmtest::package {

void ReportRun(Report& report, const RunObservation& run);

void ReportCommand(Report& report, const RunObservation& run);
void ReportActions(Report& report, const RunObservation& run);
void ReportClient(Report& report, const RunObservation& run);
void ReportDriver(Report& report, const RunObservation& run);
void ReportShell(Report& report, const RunObservation& run);

// "GetModuleStatusW module 0x00000001 -> 3.2.100.0, older than 3.2.119.300 (outdated)"
std::wstring DescribeDriverCall(const qmstandin::CallRecord& call);

}  // namespace qmtest::package
