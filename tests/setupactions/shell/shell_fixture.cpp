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

namespace qmtest::shell {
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

  // What the fixture plays instead of the platform, where a test asks for it.
  seam.Answer<imp::GetWindowsDirectoryW>([&f](LPWSTR buffer, UINT size) -> UINT {
    if (!f.reportedWindowsDir) return 0;
    const std::wstring& dir = *f.reportedWindowsDir;
    if (dir.size() + 1 > size) return static_cast<UINT>(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), (dir.size() + 1) * sizeof(wchar_t));
    return static_cast<UINT>(dir.size());
  });
  seam.Answer<imp::Sleep>([&f](auto original, DWORD ms) {
    if (f.realSleep) original(ms);
  });
  seam.Answer<imp::FindWindowW>([&f](auto original, LPCWSTR cls, LPCWSTR name) -> HWND {
    if (f.findWindowThrough) return original(cls, name);
    return f.desktopWindowExists ? kFakeDesktopWindow : nullptr;
  });
  seam.Answer<imp::EnumWindows>([&f](auto original, WNDENUMPROC proc, LPARAM lp) -> BOOL {
    return f.enumWindowsThrough ? original(proc, lp) : TRUE;
  });
  seam.Answer<imp::GetExitCodeProcess>([&f](auto original, HANDLE h, LPDWORD code) -> BOOL {
    if (f.onGetExitCode) {
      if (auto result = f.onGetExitCode(h, code)) return *result;
    }
    return original(h, code);
  });
  seam.Answer<imp::OpenProcess>([&f](auto original, DWORD access, BOOL inherit, DWORD pid) -> HANDLE {
    if (auto substitute = f.onOpenProcess ? f.onOpenProcess(access, pid) : std::nullopt) return *substitute;
    return original(access, inherit, pid);
  });
  seam.Answer<imp::CreateToolhelp32Snapshot>([&f](auto original, DWORD flags, DWORD pid) -> HANDLE {
    if (auto substitute = f.onSnapshot ? f.onSnapshot(flags, pid) : std::nullopt) return *substitute;
    return original(flags, pid);
  });
  seam.Answer<imp::ProcessIdToSessionId>([&f](auto original, DWORD pid, DWORD* id) -> BOOL {
    if (f.onSessionOf) {
      if (auto answer = f.onSessionOf(pid, id)) return *answer;
    }
    return original(pid, id);
  });

  // What it records, of every call, failed or not, and the tests' hooks at those calls.
  seam.Watch<imp::GetWindowsDirectoryW>(
      [&f](const qmtest::CallOf<imp::GetWindowsDirectoryW>& call) { f.windowsDirSizes.push_back(call.arg<1>()); });
  seam.Watch<imp::Sleep>([&f](const qmtest::CallOf<imp::Sleep>& call) {
    f.sleeps.push_back(call.arg<0>());
    f.trace.push_back("Sleep " + std::to_string(call.arg<0>()));
    if (f.afterSleep) f.afterSleep(f.sleeps.size());
  });
  seam.Watch<imp::OutputDebugStringW>([&f](const qmtest::CallOf<imp::OutputDebugStringW>& call) {
    f.debugMessages.push_back(call.arg<0>());
    if (f.afterDebugMessage) f.afterDebugMessage(f.debugMessages.back());
  });
  seam.Watch<imp::FindWindowW>([&f](const qmtest::CallOf<imp::FindWindowW>&, LPCWSTR cls, LPCWSTR name) {
    f.findWindowClasses.push_back(cls != nullptr ? cls : L"(null)");
    if (name != nullptr) f.findWindowClasses.back() += L"+name";
  });
  seam.Watch<imp::PostMessageW>([&f](const qmtest::CallOf<imp::PostMessageW>&, HWND w, UINT m, WPARAM wp, LPARAM lp) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    Post record{w, owner, m, wp, lp};
    f.posts.push_back(record);
    f.trace.push_back("PostMessageW " + std::to_string(owner) + " " + std::to_string(m) + " " + std::to_string(wp) +
                      " " + std::to_string(lp));
    if (f.afterPost) f.afterPost(record);
  });
  seam.Watch<imp::PostThreadMessageW>([&f](const qmtest::CallOf<imp::PostThreadMessageW>& call) {
    f.threadPosts.push_back({call.arg<0>(), call.arg<1>(), call.arg<2>(), call.arg<3>(), call.result});
    if (f.afterThreadPost) f.afterThreadPost(f.threadPosts.back());
    f.trace.push_back("PostThreadMessageW " + std::to_string(call.arg<0>()) + " " + std::to_string(call.arg<1>()) +
                      " " + std::to_string(call.arg<2>()) + " " + std::to_string(call.arg<3>()) +
                      (call.result ? " ok" : " failed"));
  });
  // Before the windows are walked: the posts it leads to come after it.
  seam.WatchEntry<imp::EnumWindows>([&f](WNDENUMPROC, LPARAM lp) {
    f.enumWindowsParams.push_back(lp);
    f.trace.push_back("EnumWindows " + std::to_string(lp));
    if (f.beforeEnumWindows) f.beforeEnumWindows(lp);
  });
  seam.Watch<imp::EnumWindows>([&f](const qmtest::CallOf<imp::EnumWindows>& call) {
    if (f.afterEnumWindows) f.afterEnumWindows(call.arg<1>());
  });
  seam.Watch<imp::GetExitCodeProcess>([&f](const qmtest::CallOf<imp::GetExitCodeProcess>& call) {
    f.exitCodeQueries.push_back(PidOf(call.arg<0>()));
    f.trace.push_back("GetExitCodeProcess " + std::to_string(PidOf(call.arg<0>())));
  });
  seam.Watch<imp::OpenProcess>([&f](const qmtest::CallOf<imp::OpenProcess>& call) {
    const DWORD access = call.arg<0>();
    const DWORD pid = call.arg<2>();
    f.opens.push_back({access, pid});
    f.trace.push_back("OpenProcess " + std::to_string(access) + " " + std::to_string(call.arg<1>()) + " " +
                      std::to_string(pid));
    if (call.result != nullptr) f.openedPids[call.result] = pid;
  });
  // Before the process is ended, so that a test can act first.
  seam.WatchEntry<imp::TerminateProcess>([&f](HANDLE h, UINT code) {
    // A PROCESS_TERMINATE handle cannot tell its id: take it from the open.
    const DWORD pid = PidOf(h) != 0 ? PidOf(h) : f.openedPids[h];
    f.terminations.push_back({pid, code});
    f.trace.push_back("TerminateProcess " + std::to_string(pid) + " " + std::to_string(code));
    if (f.beforeTerminate) f.beforeTerminate(pid);
  });
  seam.Watch<imp::CreateToolhelp32Snapshot>([&f](const qmtest::CallOf<imp::CreateToolhelp32Snapshot>& call) {
    const DWORD flags = call.arg<0>();
    f.snapshots.push_back({flags, call.arg<1>()});
    f.trace.push_back("CreateToolhelp32Snapshot " + std::to_string(flags) + " " + std::to_string(call.arg<1>()));
    if (call.result != INVALID_HANDLE_VALUE) f.openSnapshots[call.result] = flags;
  });
  // The first and every next process entry are observed alike, as the DLL handed them in.
  auto processEntry = [&f](const auto& call) {
    const PROCESSENTRY32W& onEntry = call.template arg<1>().onEntry;
    f.processEntrySizes.push_back(onEntry.dwSize);
    f.entriesZeroed = f.entriesZeroed && ZeroBeyondSize(onEntry);
  };
  seam.Watch<imp::Process32FirstW>(processEntry);
  seam.Watch<imp::Process32NextW>(processEntry);
  seam.Watch<imp::Module32FirstW>([&f](const qmtest::CallOf<imp::Module32FirstW>& call, HANDLE, LPMODULEENTRY32W e) {
    f.moduleEntrySizes.push_back(call.arg<1>().onEntry.dwSize);
    f.entriesZeroed = f.entriesZeroed && ZeroBeyondSize(call.arg<1>().onEntry);
    if (call.result && f.afterModule32First) f.afterModule32First(*e);
  });
  seam.Watch<imp::Thread32First>([&f](const qmtest::CallOf<imp::Thread32First>& call, HANDLE, LPTHREADENTRY32 e) {
    f.threadEntrySizes.push_back(call.arg<1>().onEntry.dwSize);
    f.entriesZeroed = f.entriesZeroed && ZeroBeyondSize(call.arg<1>().onEntry);
    if (call.result && f.afterThreadEntry) f.afterThreadEntry(*e);
  });
  seam.Watch<imp::Thread32Next>([&f](const qmtest::CallOf<imp::Thread32Next>& call, HANDLE, LPTHREADENTRY32 e) {
    if (call.result && f.afterThreadEntry) f.afterThreadEntry(*e);
  });
  seam.Watch<imp::CloseHandle>([&f](const qmtest::CallOf<imp::CloseHandle>& call) {
    const HANDLE h = call.arg<0>();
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
  });
  seam.Watch<imp::GetProcessId>([&f](const qmtest::CallOf<imp::GetProcessId>& call) {
    f.trace.push_back("GetProcessId " + std::to_string(call.result));
  });
  seam.Watch<imp::ProcessIdToSessionId>([&f](const qmtest::CallOf<imp::ProcessIdToSessionId>& call) {
    f.sessionQueries.push_back(call.arg<0>());
    f.trace.push_back("ProcessIdToSessionId " + std::to_string(call.arg<0>()));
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

}  // namespace qmtest::shell
