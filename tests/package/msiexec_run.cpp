/*
 * Runs msiexec to its end and turns the verbose log it writes into lookups. RunMsiexec builds the
 * command line, waits up to a limit and reports the exit code and duration. VerboseLog::Read goes
 * through a log once, remembering whether it is between the start and end of InstallFinalize, and
 * ReturnValue and Property answer from what it kept. Read the log after RunMsiexec has returned,
 * since Read takes the file as it is at that moment.
 */
#include "msiexec_run.h"

#include <cwchar>

#include "prefix.h"
#include "text.h"

namespace qmtest::package {

namespace {

constexpr wchar_t kMsiexecProgram[] = L"\\msiexec.exe";
constexpr wchar_t kQuiet[] = L"/qn";
constexpr wchar_t kVerboseLog[] = L"/l*v";
// Far beyond a run's few seconds: StopClient alone may wait over a minute for a client.
constexpr DWORD kRunLimitMs = 240000;
// ERROR_INVALID_FUNCTION is 1 too, so ExitCodeText names a run ended at the limit that way;
// MsiexecResult::finished tells the two apart.
constexpr UINT kEndedAtLimit = 1;

constexpr wchar_t kActionStart[] = L"Action start ";
constexpr wchar_t kActionEnded[] = L"Action ended ";
constexpr wchar_t kScriptAction[] = L"InstallFinalize";
constexpr wchar_t kReturnValue[] = L". Return value ";
constexpr wchar_t kPropertyDump[] = L"Property(S): ";
constexpr wchar_t kPropertyEquals[] = L" = ";

struct ExitCodeName {
  DWORD code;
  const wchar_t* name;
};
constexpr ExitCodeName kExitCodeNames[] = {
    {ERROR_SUCCESS, L"ERROR_SUCCESS"},
    {ERROR_INSTALL_FAILURE, L"ERROR_INSTALL_FAILURE"},
    {ERROR_SUCCESS_REBOOT_REQUIRED, L"ERROR_SUCCESS_REBOOT_REQUIRED"},
    {ERROR_SUCCESS_REBOOT_INITIATED, L"ERROR_SUCCESS_REBOOT_INITIATED"},
    {ERROR_INSTALL_USEREXIT, L"ERROR_INSTALL_USEREXIT"},
    {ERROR_UNKNOWN_PRODUCT, L"ERROR_UNKNOWN_PRODUCT"},
    {ERROR_INVALID_FUNCTION, L"ERROR_INVALID_FUNCTION"},
};

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// "<time>: <name>." after the "Action start " / "Action ended " prefix.
std::wstring ActionName(const std::wstring& line, std::size_t prefixLength) {
  // The colons inside a time such as 12:34:56 have no space after them, so the first ": " ends the
  // time: "12:34:56: InstallFinalize." gives InstallFinalize. A line without it gives an empty
  // name.
  const std::size_t colon = line.find(L": ", prefixLength);
  if (colon == std::wstring::npos) return {};
  const std::size_t start = colon + 2;
  const std::size_t end = line.find(L'.', start);
  return line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

}  // namespace

MsiexecResult RunMsiexec(const std::vector<std::wstring>& arguments, const std::wstring& logPath,
                         const std::wstring& folder) {
  MsiexecResult result;
  std::wstring commandLine;
  for (const std::wstring& argument : arguments) commandLine += QuoteArgument(argument) + L" ";
  commandLine += std::wstring(kQuiet) + L" " + kVerboseLog + L" " + QuoteArgument(logPath);
  const ULONGLONG start = GetTickCount64();
  std::optional<ChildProcess> msiexec = StartProcess(SystemDirectory() + kMsiexecProgram, commandLine, folder);
  // exitCode stays 0 here, the same as success, so callers must look at started first.
  if (!msiexec) return result;
  result.started = true;
  result.finished = WaitForSingleObject(msiexec->handle.get(), kRunLimitMs) == WAIT_OBJECT_0;
  // TerminateProcess can return before the process is gone; without the second wait
  // GetExitCodeProcess could still give STILL_ACTIVE.
  if (!result.finished) {
    (void)TerminateProcess(msiexec->handle.get(), kEndedAtLimit);
    (void)WaitForSingleObject(msiexec->handle.get(), INFINITE);
  }
  result.elapsedMs = GetTickCount64() - start;
  DWORD code = 0;
  if (GetExitCodeProcess(msiexec->handle.get(), &code)) result.exitCode = code;
  return result;
}

std::wstring ExitCodeText(DWORD code) {
  for (const ExitCodeName& known : kExitCodeNames) {
    if (known.code == code) return Format(L"%lu (%ls)", static_cast<unsigned long>(code), known.name);
  }
  return Format(L"%lu", static_cast<unsigned long>(code));
}

VerboseLog VerboseLog::Read(const std::wstring& path) {
  VerboseLog log;
  const std::optional<std::string> content = ReadWholeFile(path);
  if (!content) return log;
  log.found_ = true;
  bool inScript = false;
  const std::size_t startLength = std::wcslen(kActionStart);
  const std::size_t endedLength = std::wcslen(kActionEnded);
  const std::size_t dumpLength = std::wcslen(kPropertyDump);
  for (const std::string& bytes : CompleteLines(*content)) {
    const std::wstring line = FromCodePage(bytes, CP_ACP);
    if (StartsWith(line, kActionStart)) {
      if (ActionName(line, startLength) == kScriptAction) inScript = true;
    } else if (StartsWith(line, kActionEnded)) {
      const std::wstring action = ActionName(line, endedLength);
      // InstallFinalize's own end only closes the script and is not recorded, so ReturnValue has
      // no result for it.
      if (action == kScriptAction) {
        inScript = false;
        continue;
      }
      const std::size_t value = line.find(kReturnValue);
      if (value == std::wstring::npos) continue;
      // wcstol stops at the first character that is not a digit, so "1." gives 1.
      const int returned = static_cast<int>(std::wcstol(line.c_str() + value + std::wcslen(kReturnValue), nullptr, 10));
      log.runs_.push_back({action, inScript, returned});
    } else if (StartsWith(line, kPropertyDump)) {
      // The first " = " splits name from value, so a value may contain " = " itself; a name dumped
      // twice keeps the later value.
      const std::size_t equals = line.find(kPropertyEquals, dumpLength);
      if (equals == std::wstring::npos) continue;
      log.properties_[line.substr(dumpLength, equals - dumpLength)] =
          line.substr(equals + std::wcslen(kPropertyEquals));
    }
  }
  return log;
}

std::optional<int> VerboseLog::ReturnValue(const std::wstring& action, bool inScript) const {
  std::optional<int> last;
  for (const ActionRun& run : runs_) {
    // A deferred action can have entries from both the sequence and the script; without the
    // inScript match its listing could be taken for the real run.
    if (run.action == action && run.inScript == inScript) last = run.returnValue;
  }
  return last;
}

std::optional<std::wstring> VerboseLog::Property(const std::wstring& name) const {
  const auto found = properties_.find(name);
  if (found == properties_.end()) return std::nullopt;
  return found->second;
}

}  // namespace qmtest::package
