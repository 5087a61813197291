// package_lifecycle.exe: runs the sample package through its lifecycle in the current Wine prefix
// (see lifecycle.h), printing one line per phase while it runs and then the report with every
// expected effect. Exit code 0 when none is missing, 1 when one is, 2 when the run cannot start.
//
//   package_lifecycle.exe [--keep-logs <folder>]   the folder gets the verbose and stand-in logs
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "lifecycle.h"
#include "report.h"
#include "text.h"

namespace {

constexpr int kAllMet = 0;
constexpr int kSomeMissing = 1;
constexpr int kCannotRun = 2;
constexpr wchar_t kKeepLogsOption[] = L"--keep-logs";

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The report's lines end in LF only, as the rest of the demo's output does.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  std::wstring keepLogs;
  if (argc == 3 && std::wcscmp(argv[1], kKeepLogsOption) == 0) {
    keepLogs = argv[2];
  } else if (argc != 1) {
    std::fwprintf(stderr, L"usage: package_lifecycle [--keep-logs <folder>]\n");
    return kCannotRun;
  }

  qmtest::package::Report report;
  qmtest::package::Checks checks(report);
  qmtest::package::Progress progress;
  {
    qmtest::package::Lifecycle lifecycle(report, checks, progress);
    if (!lifecycle.Prepare(keepLogs)) {
      report.Print();
      return kCannotRun;
    }
    lifecycle.Run();
    progress.Begin(L"putting the prefix back as it was");
    lifecycle.Restore();
    progress.End();
  }
  report.Line(L"");
  report.Line(qmtest::package::Format(L"== Installer report: %d expected effects checked, %d missing", checks.count(),
                                      checks.missing()));
  qmtest::package::WriteOut(L"\n");
  report.Print();
  return checks.missing() == 0 ? kAllMet : kSomeMissing;
}
