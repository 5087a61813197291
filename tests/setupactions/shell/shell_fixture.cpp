#include "shell_fixture.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace shelltest {
namespace {

constexpr DWORD kStandInStartMs = 10000;
const HWND kFakeDesktopWindow = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7E57));

template <typename T>
bool ZeroBeyondSize(const T& entry) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
  for (size_t i = sizeof(DWORD); i < sizeof(T); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::vector<LogLine> ReadLog(const std::filesystem::path& log) {
  std::vector<LogLine> lines;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    LogLine entry;
    fields >> entry.pid >> entry.ms;
    std::getline(fields >> std::ws, entry.text);
    lines.push_back(entry);
  }
  return lines;
}

std::vector<std::string> LinesStartingWith(const std::vector<LogLine>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const LogLine& line : lines) {
    if (line.text.rfind(prefix, 0) == 0) out.push_back(line.text);
  }
  return out;
}

StandIn::StandIn(const std::filesystem::path& program, const std::wstring& args, const std::filesystem::path& log)
    : log_(log),
      child_(L"\"" + program.wstring() + L"\" " + args + L" --log \"" + log.wstring() + L"\"", L"--ready",
             kStandInStartMs) {
  const ::testing::AssertionResult ready = child_.ready();
  if (!ready) throw std::runtime_error(std::string("stand-in did not come up: ") + ready.message());
}

std::vector<DWORD> StandIn::ThreadIds() const {
  std::vector<DWORD> ids;
  for (const LogLine& line : Log()) {
    int index = 0;
    unsigned long id = 0;
    if (std::sscanf(line.text.c_str(), "thread %d %lu", &index, &id) == 2 &&
        line.text.find("WM_") == std::string::npos) {
      if (ids.size() <= static_cast<size_t>(index)) ids.resize(index + 1);
      ids[index] = id;
    }
  }
  return ids;
}

std::vector<DWORD> SnapshotThreadOrder(DWORD pid) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) ids.push_back(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

DWORD PidOf(HANDLE process) { return GetProcessId(process); }

ShellFixture::ShellFixture() {
  windowsDir = tree.path() / L"Windows";
  shellPath = windowsDir / L"explorer.exe";
  otherShell = tree.path() / L"Other" / L"explorer.exe";
  std::filesystem::create_directories(windowsDir);
  std::filesystem::create_directories(otherShell.parent_path());
  std::filesystem::copy_file(qmtest::BinDirectory() / L"shell_standin.exe", shellPath);
  std::filesystem::copy_file(qmtest::BinDirectory() / L"shell_standin.exe", otherShell);
  reportedWindowsDir = windowsDir.wstring();
  installer.properties[L"CustomActionData"] = L"NO";
  ShellFixture& f = *this;
  seam.Answer<imp::GetWindowsDirectoryW>([&f](LPWSTR buffer, UINT size) -> UINT {
    f.windowsDirSizes.push_back(size);
    if (!f.reportedWindowsDir) return 0;
    const std::wstring& dir = *f.reportedWindowsDir;
    if (dir.size() + 1 > size) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), (dir.size() + 1) * sizeof(wchar_t));
    return static_cast<UINT>(dir.size());
  });
  seam.Answer<imp::Sleep>([&f](auto original, DWORD ms) {
    f.sleeps.push_back(ms);
    f.trace.push_back("Sleep " + std::to_string(ms));
    if (f.realSleep) original(ms);
    if (f.afterSleep) f.afterSleep(f.sleeps.size());
  });
  seam.Answer<imp::OutputDebugStringW>([&f](LPCWSTR text) {
    f.debugMessages.push_back(text != nullptr ? text : L"(null)");
    if (f.afterDebugMessage) f.afterDebugMessage(f.debugMessages.back());
  });
  seam.Answer<imp::FindWindowW>([&f](auto original, LPCWSTR cls, LPCWSTR name) -> HWND {
    f.findWindowClasses.push_back(cls != nullptr ? cls : L"(null)");
    if (name != nullptr) f.findWindowClasses.back() += L"+name";
    if (f.findWindowThrough) return original(cls, name);
    if (f.desktopWindowExists) return kFakeDesktopWindow;
    return nullptr;
  });
  seam.Answer<imp::PostMessageW>([&f](auto original, HWND w, UINT m, WPARAM wp, LPARAM lp) -> BOOL {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    Post record{w, owner, m, wp, lp};
    f.posts.push_back(record);
    f.trace.push_back("PostMessageW " + std::to_string(owner) + " " + std::to_string(m) + " " + std::to_string(wp) +
                      " " + std::to_string(lp));
    BOOL result = original(w, m, wp, lp);
    if (f.afterPost) f.afterPost(record);
    return result;
  });
  seam.Answer<imp::PostThreadMessageW>([&f](auto original, DWORD tid, UINT m, WPARAM wp, LPARAM lp) -> BOOL {
    BOOL result = original(tid, m, wp, lp);
    f.threadPosts.push_back({tid, m, wp, lp, result});
    if (f.afterThreadPost) f.afterThreadPost(f.threadPosts.back());
    f.trace.push_back("PostThreadMessageW " + std::to_string(tid) + " " + std::to_string(m) + " " + std::to_string(wp) +
                      " " + std::to_string(lp) + (result ? " ok" : " failed"));
    return result;
  });
  seam.Answer<imp::EnumWindows>([&f](auto original, WNDENUMPROC proc, LPARAM lp) -> BOOL {
    f.enumWindowsParams.push_back(lp);
    f.trace.push_back("EnumWindows " + std::to_string(lp));
    if (f.beforeEnumWindows) f.beforeEnumWindows(lp);
    BOOL result = f.enumWindowsThrough ? original(proc, lp) : TRUE;
    if (f.afterEnumWindows) f.afterEnumWindows(lp);
    return result;
  });
  seam.Answer<imp::GetExitCodeProcess>([&f](auto original, HANDLE h, LPDWORD code) -> BOOL {
    f.exitCodeQueries.push_back(PidOf(h));
    f.trace.push_back("GetExitCodeProcess " + std::to_string(PidOf(h)));
    if (f.onGetExitCode) {
      if (auto result = f.onGetExitCode(h, code)) return *result;
    }
    return original(h, code);
  });
  seam.Answer<imp::OpenProcess>([&f](auto original, DWORD access, BOOL inherit, DWORD pid) -> HANDLE {
    f.opens.push_back({access, pid});
    f.trace.push_back("OpenProcess " + std::to_string(access) + " " + std::to_string(inherit) + " " +
                      std::to_string(pid));
    HANDLE result = nullptr;
    if (auto substitute = f.onOpenProcess ? f.onOpenProcess(access, pid) : std::nullopt) {
      result = *substitute;
    } else {
      result = original(access, inherit, pid);
    }
    if (result != nullptr) f.openedPids[result] = pid;
    return result;
  });
  seam.Answer<imp::TerminateProcess>([&f](auto original, HANDLE h, UINT code) -> BOOL {
    // A PROCESS_TERMINATE handle cannot tell its id: take it from the open.
    const DWORD pid = PidOf(h) != 0 ? PidOf(h) : f.openedPids[h];
    f.terminations.push_back({pid, code});
    f.trace.push_back("TerminateProcess " + std::to_string(pid) + " " + std::to_string(code));
    if (f.beforeTerminate) f.beforeTerminate(pid);
    return original(h, code);
  });
  seam.Answer<imp::CreateToolhelp32Snapshot>([&f](auto original, DWORD flags, DWORD pid) -> HANDLE {
    f.snapshots.push_back({flags, pid});
    f.trace.push_back("CreateToolhelp32Snapshot " + std::to_string(flags) + " " + std::to_string(pid));
    HANDLE result = INVALID_HANDLE_VALUE;
    if (auto substitute = f.onSnapshot ? f.onSnapshot(flags, pid) : std::nullopt) {
      result = *substitute;
    } else {
      result = original(flags, pid);
    }
    const DWORD error = GetLastError();
    if (result != INVALID_HANDLE_VALUE) f.openSnapshots[result] = flags;
    SetLastError(error);
    return result;
  });
  // The first and every next process entry are observed alike.
  auto processEntry = [&f](auto original, HANDLE s, LPPROCESSENTRY32W e) -> BOOL {
    f.processEntrySizes.push_back(e->dwSize);
    f.entriesZeroed = f.entriesZeroed && ZeroBeyondSize(*e);
    return original(s, e);
  };
  seam.Answer<imp::Process32FirstW>(processEntry);
  seam.Answer<imp::Process32NextW>(processEntry);
  seam.Answer<imp::Module32FirstW>([&f](auto original, HANDLE s, LPMODULEENTRY32W e) -> BOOL {
    f.moduleEntrySizes.push_back(e->dwSize);
    f.entriesZeroed = f.entriesZeroed && ZeroBeyondSize(*e);
    BOOL result = original(s, e);
    if (result && f.afterModule32First) f.afterModule32First(*e);
    return result;
  });
  seam.Answer<imp::Thread32First>([&f](auto original, HANDLE s, LPTHREADENTRY32 e) -> BOOL {
    f.threadEntrySizes.push_back(e->dwSize);
    f.entriesZeroed = f.entriesZeroed && ZeroBeyondSize(*e);
    BOOL result = original(s, e);
    if (result && f.afterThreadEntry) f.afterThreadEntry(*e);
    return result;
  });
  seam.Answer<imp::Thread32Next>([&f](auto original, HANDLE s, LPTHREADENTRY32 e) -> BOOL {
    BOOL result = original(s, e);
    if (result && f.afterThreadEntry) f.afterThreadEntry(*e);
    return result;
  });
  seam.Answer<imp::CloseHandle>([&f](auto original, HANDLE h) -> BOOL {
    f.closedHandles.push_back(h);
    auto it = f.openSnapshots.find(h);
    if (it != f.openSnapshots.end()) {
      f.trace.push_back("CloseHandle snapshot " + std::to_string(it->second));
      f.openSnapshots.erase(it);
    }
    auto process = f.openedPids.find(h);
    if (process != f.openedPids.end()) {
      f.processCloses.push_back({process->second, f.trace.size()});
      f.openedPids.erase(process);
    }
    return original(h);
  });
  seam.Answer<imp::GetProcessId>([&f](auto original, HANDLE h) -> DWORD {
    const DWORD id = original(h);
    f.trace.push_back("GetProcessId " + std::to_string(id));
    return id;
  });
  seam.Answer<imp::ProcessIdToSessionId>([&f](auto original, DWORD pid, DWORD* id) -> BOOL {
    f.sessionQueries.push_back(pid);
    f.trace.push_back("ProcessIdToSessionId " + std::to_string(pid));
    if (f.onSessionOf) {
      if (auto answer = f.onSessionOf(pid, id)) return *answer;
    }
    return original(pid, id);
  });
}

ShellFixture::~ShellFixture() = default;

bool IsRelaunchOutput(const std::vector<std::wstring>& written) {
  static const std::wstring kMarkerFailures[] = {
      L"FakeStartupIsDone::No Need", L"FakeStartupIsDone::OpenProcessToken", L"FakeStartupIsDone::GetTokenInformation",
      L"FakeStartupIsDone::RegCreateKeyExA SessionInfo", L"FakeStartupIsDone::RegCreateKeyExA StartupHasBeenRun"};
  if (written.empty()) return true;
  if (written[0] != L"nsRE::StartExplorer" || written.size() > 2) return false;
  return written.size() == 1 ||
         std::find(std::begin(kMarkerFailures), std::end(kMarkerFailures), written[1]) != std::end(kMarkerFailures);
}

UINT ShellFixture::RunRestart() {
  const UINT result = dll.Export<Action>("RestartExplorer")(qmtest::FakeInstaller::kHandle);
  const std::vector<std::wstring> written = seam.TakeDebugOutput();
  EXPECT_TRUE(IsRelaunchOutput(written)) << testing::PrintToString(written);
  return result;
}

std::size_t ShellFixture::Count(const std::string& tracePrefix) const {
  std::size_t n = 0;
  for (const std::string& line : trace) n += line.rfind(tracePrefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace shelltest
