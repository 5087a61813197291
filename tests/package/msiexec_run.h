// One msiexec run started by the lifecycle program, and what its verbose log says.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmtest::package {

struct MsiexecResult {
  bool started = false;
  bool finished = false;  // false: still running at the limit, then ended
  DWORD exitCode = 0;     // GetExitCodeProcess: all 32 bits
  ULONGLONG elapsedMs = 0;
};

// `msiexec <arguments> /qn /l*v <log>` in `folder`, waited for.
MsiexecResult RunMsiexec(const std::vector<std::wstring>& arguments, const std::wstring& logPath,
                         const std::wstring& folder);
// "1603 (ERROR_INSTALL_FAILURE)"
std::wstring ExitCodeText(DWORD code);

// Wine's verbose log: immediate actions run where the sequence reaches them; deferred ones are
// listed there while the script is built and run later, inside InstallFinalize. Wine records only
// "Return value 1" (success, and also an action that crashed) or "Return value 0" (a failure).
class VerboseLog {
 public:
  static VerboseLog Read(const std::wstring& path);

  bool found() const { return found_; }
  // The last run of the action where it does its work: in the script, or in the sequence.
  std::optional<int> ReturnValue(const std::wstring& action, bool inScript) const;
  // The final value, from the property dump at the end of the log.
  std::optional<std::wstring> Property(const std::wstring& name) const;

 private:
  struct ActionRun {
    std::wstring action;
    bool inScript = false;
    int returnValue = 0;
  };
  bool found_ = false;
  std::vector<ActionRun> runs_;
  std::map<std::wstring, std::wstring> properties_;
};

}  // namespace qmtest::package
