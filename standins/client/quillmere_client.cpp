// quillmere_client.exe: a stand-in for the Quillmere client program and its two agents, for the
// tests and the demo package only. It never ships.
//
// Command lines:
//
//   quillmere_client.exe client --log <file> [--cache <CacheName>] [--no-agent] [--no-restore-agent]
//                        [--no-mutex] [--ready-event <name>] [--after-stop exit|stay] [--max-life <ms>]
//     Plays the running client: creates and holds the mutex "Local\QuillmereClient" (unless
//     --no-mutex) and serves "\\.\pipe\QMSRVQuillmereAgent", "\\.\pipe\QMSRVQuillmereRestoreAgent"
//     (unless --no-agent / --no-restore-agent) and, with --cache, "\\.\pipe\QMSRV<CacheName>".
//     Appends to the log, one line each (client_record.h holds the records and the command bytes):
//       ready pid=<pid>
//       received pipe=<full pipe name> bytes=<hex bytes, e.g. 0C 00 00 00 20 4E 00 00 00 00 00 00 00>
//       mutex released
//       exit
//     With --after-stop exit (the default), the StopCommand on the agent pipe releases and closes
//     the mutex and stops the agent pipe; the StopCommand on the restore-agent pipe stops that
//     pipe; the program exits once every agent pipe it serves has been stopped (with no agent pipe
//     served, only at --max-life). With --after-stop stay the commands are only logged.
//     --ready-event names an existing event that is set once the mutex and all pipes exist.
//     --max-life (default 300000 ms) ends the program in any case.
//     A step that fails ends the program with step * 0x10000 + error (standin_exit.h), after an
//     "error" line (but for the command line's): 1 the command line (ERROR_BAD_ARGUMENTS), 2 the
//     mutex (ERROR_ALREADY_EXISTS when another holds it), 3 the events that carry the stops, 4 a
//     pipe, 5 opening the ready event.
//
//   quillmere_client.exe /upgrade ...
//     Plays the client program as the installer launches it: appends one line
//       launch args=<arguments after the program name> show=<wShowWindow or -> cmdline=<command line>
//     to the log and exits, or first stays for a while. The log and the stay come from the
//     environment (QM_CLIENT_LOG, QM_CLIENT_STAY_MS), else from "quillmere_client.cfg" next to
//     the exe (lines "log=<path>" and "stay_ms=<n>"), else the log is "quillmere_client.log" next
//     to the exe and the program exits at once. The file next to the exe works whatever
//     environment the installer's action host passes on.
//
// The log is UTF-8; every line is written with one append, so readers never see half a line.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_record.h"
#include "command_pipe_server.h"
#include "standin_exit.h"
#include "standin_text.h"

namespace {

using qmstandin::kAgentPipe;
using qmstandin::kClientMutexName;
using qmstandin::kPipePrefix;
using qmstandin::kRestoreAgentPipe;

constexpr DWORD kDefaultMaxLifeMs = 300000;
enum Step : DWORD { kCommandLine = 1, kCreateMutex, kCreateStopEvents, kCreatePipe, kOpenReadyEvent };

int Failed(Step step, DWORD error) { return static_cast<int>(qmstandin::FailedStepExitCode(step, error)); }

using qmstandin::Utf8;
using qmstandin::Wide;

class Log {
 public:
  explicit Log(std::wstring path) : path_(std::move(path)) {}
  void Line(const std::string& text) {
    std::lock_guard lock(mutex_);
    HANDLE file = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
  }

 private:
  std::wstring path_;
  std::mutex mutex_;
};

std::wstring ExeDirectory() {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring full(path, length);
  size_t slash = full.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
}

std::optional<std::wstring> Environment(const wchar_t* name) {
  wchar_t value[MAX_PATH * 4];
  DWORD length = GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
  if (length == 0 || length >= std::size(value)) return std::nullopt;
  return std::wstring(value, length);
}

// "key=value" lines of quillmere_client.cfg next to the exe.
std::optional<std::wstring> ConfigValue(const std::string& key) {
  std::ifstream config(std::filesystem::path(ExeDirectory() + L"quillmere_client.cfg"));
  std::string line;
  while (std::getline(config, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, key.size() + 1, key + "=") == 0) return Wide(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

int RunUpgrade(const std::vector<std::wstring>& args) {
  std::wstring logPath = ExeDirectory() + qmstandin::kLaunchLogName;
  if (auto value = Environment(L"QM_CLIENT_LOG")) {
    logPath = *value;
  } else if (auto configured = ConfigValue("log")) {
    logPath = *configured;
  }
  DWORD stayMs = 0;
  if (auto value = Environment(L"QM_CLIENT_STAY_MS")) {
    stayMs = static_cast<DWORD>(std::wcstoul(value->c_str(), nullptr, 10));
  } else if (auto configured = ConfigValue("stay_ms")) {
    stayMs = static_cast<DWORD>(std::wcstoul(configured->c_str(), nullptr, 10));
  }

  std::wstring joined;
  for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? L" " : L"") + args[i];
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  std::string show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? std::to_string(startup.wShowWindow) : "-";
  Log(logPath).Line(qmstandin::LaunchRecord(Utf8(joined), show, Utf8(GetCommandLineW())));
  if (stayMs > 0) Sleep(stayMs);
  return 0;
}

struct ClientOptions {
  std::wstring log;
  std::optional<std::wstring> cacheName;
  bool agent = true;
  bool restoreAgent = true;
  bool mutex = true;
  std::optional<std::wstring> readyEvent;
  bool exitOnStop = true;
  DWORD maxLifeMs = kDefaultMaxLifeMs;
};

std::optional<ClientOptions> ParseClientOptions(const std::vector<std::wstring>& args) {
  ClientOptions options;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == L"--log" && hasValue) {
      options.log = args[++i];
    } else if (arg == L"--cache" && hasValue) {
      options.cacheName = args[++i];
    } else if (arg == L"--no-agent") {
      options.agent = false;
    } else if (arg == L"--no-restore-agent") {
      options.restoreAgent = false;
    } else if (arg == L"--no-mutex") {
      options.mutex = false;
    } else if (arg == L"--ready-event" && hasValue) {
      options.readyEvent = args[++i];
    } else if (arg == L"--after-stop" && hasValue && (args[i + 1] == L"exit" || args[i + 1] == L"stay")) {
      options.exitOnStop = args[++i] == L"exit";
    } else if (arg == L"--max-life" && hasValue) {
      options.maxLifeMs = static_cast<DWORD>(std::wcstoul(args[++i].c_str(), nullptr, 10));
    } else {
      return std::nullopt;
    }
  }
  if (options.log.empty()) return std::nullopt;
  return options;
}

int RunClient(const ClientOptions& options) {
  Log log(options.log);
  HANDLE mutex = nullptr;
  if (options.mutex) {
    mutex = CreateMutexW(nullptr, TRUE, kClientMutexName);
    const DWORD error = GetLastError();
    if (mutex == nullptr || error == ERROR_ALREADY_EXISTS) {
      log.Line(std::string(qmstandin::kErrorRecord) + "mutex exists or cannot be created");
      return Failed(kCreateMutex, error);
    }
  }
  // Manual-reset: the main thread sees each stop once and acts on it.
  HANDLE agentStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE restoreStopped = agentStopped != nullptr ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (restoreStopped == nullptr) {
    const DWORD error = GetLastError();
    log.Line(std::string(qmstandin::kErrorRecord) + "the stop events cannot be created");
    return Failed(kCreateStopEvents, error);
  }

  auto onConnection = [&](HANDLE stoppedEvent) {
    return [&log, &options, stoppedEvent](const qmstandin::Connection& connection) {
      log.Line(qmstandin::ReceivedRecord(Utf8(connection.pipeName), connection.bytes));
      if (stoppedEvent == nullptr || !options.exitOnStop) return true;
      if (!qmstandin::IsCommand(connection.bytes, qmstandin::kStopCommandBytes)) return true;
      SetEvent(stoppedEvent);
      return false;
    };
  };
  std::vector<std::unique_ptr<qmstandin::CommandPipeServer>> servers;
  auto serve = [&](const std::wstring& name, HANDLE stoppedEvent) {
    servers.push_back(std::make_unique<qmstandin::CommandPipeServer>(qmstandin::CommandPipeServer::Options{name},
                                                                     onConnection(stoppedEvent)));
    return servers.back()->ok();
  };
  bool served = true;
  if (options.agent) served = served && serve(kAgentPipe, agentStopped);
  if (options.restoreAgent) served = served && serve(kRestoreAgentPipe, restoreStopped);
  if (options.cacheName) served = served && serve(kPipePrefix + *options.cacheName, nullptr);
  if (!served) {
    log.Line(std::string(qmstandin::kErrorRecord) + "a pipe cannot be created");
    return Failed(kCreatePipe, servers.back()->error());
  }
  log.Line(qmstandin::ReadyRecord(GetCurrentProcessId()));
  if (options.readyEvent) {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, options.readyEvent->c_str());
    if (ready == nullptr) {
      const DWORD error = GetLastError();
      log.Line(std::string(qmstandin::kErrorRecord) + "the ready event cannot be opened");
      return Failed(kOpenReadyEvent, error);
    }
    SetEvent(ready);
    CloseHandle(ready);
  }

  const ULONGLONG deadline = GetTickCount64() + options.maxLifeMs;
  bool agentDone = !options.agent;
  bool restoreDone = !options.restoreAgent;
  for (;;) {
    if ((options.agent || options.restoreAgent) && agentDone && restoreDone) break;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    const HANDLE waits[] = {agentStopped, restoreStopped};
    DWORD which = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(deadline - now));
    if (which == WAIT_OBJECT_0 && !agentDone) {
      agentDone = true;
      ResetEvent(agentStopped);
      if (mutex != nullptr) {
        // Only the owning (main) thread can release it; the installer's wait ends here, and its
        // next send may be recorded at once, so the release is recorded first.
        log.Line(qmstandin::kMutexReleasedRecord);
        if (!ReleaseMutex(mutex)) log.Line(std::string(qmstandin::kErrorRecord) + "mutex not released");
        CloseHandle(mutex);
        mutex = nullptr;
      }
    } else if (which == WAIT_OBJECT_0 + 1 && !restoreDone) {
      restoreDone = true;
      ResetEvent(restoreStopped);
    }
  }
  servers.clear();
  if (mutex != nullptr) CloseHandle(mutex);
  log.Line(qmstandin::kExitRecord);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  LocalFree(argv);
  if (args.size() >= 2 && args[1] == L"/upgrade") return RunUpgrade(args);
  if (args.size() >= 2 && args[1] == L"client") {
    auto options = ParseClientOptions(args);
    if (!options) return Failed(kCommandLine, ERROR_BAD_ARGUMENTS);
    return RunClient(*options);
  }
  return Failed(kCommandLine, ERROR_BAD_ARGUMENTS);
}
