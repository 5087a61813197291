// Stand-in for the Windows shell (explorer.exe), for tests and demos only. Copied into a
// Windows directory as explorer.exe, it plays a shell that the restart action must shut down.
//
// Command line (every flag optional; without flags it is a cooperative shell):
//   shell_standin.exe [--mode cooperative|thread-quit|never] [--threads <n>] [--windows <n>]
//                     [--queueless-main] [--progman] [--idle-delay <ms>] [--log <file>]
//                     [--ready <event name>]
//
//   --mode cooperative   (default) ends on the window WM_ENDSESSION, a window WM_QUIT or a
//                        thread WM_QUIT, whichever comes first
//   --mode thread-quit   ends only on a thread WM_QUIT (one posted to a thread, no window)
//   --mode never         never ends by itself; only termination ends it
//   --threads <n>        n more message threads (with a queue, without windows), after the
//                        window thread in creation order
//   --windows <n>        n top-level windows of the class "QmShellStandin" (default 1, at least
//                        1), all made by the window thread, so a shell has windows of its own
//                        beyond the one the platform may add (Wine's "Default IME")
//   --queueless-main     the main thread never gets a message queue: the window is made by a
//                        second thread, so the first thread in snapshot order cannot take a
//                        thread message
//   --progman            also makes a top-level window of the class "Progman"
//   --no-ui              no window, no message queue, no display connection: a process that
//                        only exists (many of them fit under one X server; ends only by
//                        termination)
//   --idle-delay <ms>    sleeps that long before any message call, so WaitForInputIdle waits
//   --log <file>         where to append the record; default: the program's own path + ".log"
//                        (C:\windows\explorer.exe logs to C:\windows\explorer.exe.log)
//   --ready <name>       sets that named event (which the caller made) once every window and
//                        thread is up
//
// Started without any argument (as the restart action starts the shell), it takes its flags
// from the environment variable QM_SHELL_STANDIN_ARGS, if set (blank-separated, no quoting).
//
// The log gets one line per event, written at once (a terminated stand-in loses nothing;
// shell_record.h holds the record words and reads them back):
//   <pid> <ms since start> start <command line>
//   <pid> <ms> thread <index> <thread id>          index 0 is the main thread, then creation order
//   <pid> <ms> ready
//   <pid> <ms> window <index> <class> <message> <wParam> <lParam>
//                                                  posted to a window (of that class) of thread <index>
//   <pid> <ms> thread <index> WM_QUIT <wParam> <lParam>     a thread message (no window)
//   <pid> <ms> exit <reason>                       before ending by itself, with exit code 3
//
// A step that fails ends the stand-in with step * 0x10000 + error (standin_exit.h) instead,
// after its "exit" line (but for the log's own failure): 1 the command line (ERROR_BAD_ARGUMENTS),
// 2 the log, 3 the semaphore that counts the message threads up, 4 a message thread, 5 opening
// the ready event, 6 GetMessageW.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "shell_record.h"
#include "standin_exit.h"
#include "standin_text.h"

namespace {

constexpr UINT kEndedExitCode = 3;
enum Step : DWORD { kCommandLine = 1, kOpenLog, kCreateSemaphore, kCreateThread, kOpenReadyEvent, kGetMessage };
using qmstandin::kShellWindowClass;
constexpr wchar_t kDesktopClass[] = L"Progman";
constexpr int kDefaultWindows = 1;

enum class Mode { kCooperative, kThreadQuit, kNever };

struct Options {
  Mode mode = Mode::kCooperative;
  int extraThreads = 0;
  int windows = kDefaultWindows;
  bool queuelessMain = false;
  bool progman = false;
  bool noUi = false;
  DWORD idleDelayMs = 0;
  std::wstring logPath;
  std::wstring readyEvent;
};

Options g_options;
HANDLE g_log = INVALID_HANDLE_VALUE;
CRITICAL_SECTION g_logLock;
ULONGLONG g_start = 0;
HANDLE g_threadsUp = nullptr;  // semaphore: one release per message thread that has its queue

void Log(const std::wstring& text) {
  wchar_t prefix[64];
  swprintf(prefix, 64, L"%lu %llu ", GetCurrentProcessId(), GetTickCount64() - g_start);
  std::wstring line = prefix + text + L"\r\n";
  const std::string utf8 = qmstandin::Utf8(line);
  EnterCriticalSection(&g_logLock);
  DWORD written = 0;
  WriteFile(g_log, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  LeaveCriticalSection(&g_logLock);
}

[[noreturn]] void End(const wchar_t* reason) {
  Log(std::wstring(qmstandin::kExitEvent) + L" " + reason);
  ExitProcess(kEndedExitCode);
}

// Only once the log is open.
[[noreturn]] void Fail(const wchar_t* reason, Step step, DWORD error) {
  Log(std::wstring(qmstandin::kExitEvent) + L" " + reason);
  ExitProcess(qmstandin::FailedStepExitCode(step, error));
}

const wchar_t* MessageName(UINT message) {
  switch (message) {
    case WM_ENDSESSION:
      return qmstandin::kEndSessionName;
    case WM_QUIT:
      return qmstandin::kQuitName;
    case WM_CLOSE:
      return qmstandin::kCloseName;
    case WM_QUERYENDSESSION:
      return qmstandin::kQueryEndSessionName;
    default:
      return nullptr;
  }
}

void LogMessage(HWND window, int index, UINT message, WPARAM wParam, LPARAM lParam) {
  const wchar_t* name = MessageName(message);
  wchar_t code[16];
  if (name == nullptr) {
    swprintf(code, 16, L"0x%04x", message);
    name = code;
  }
  wchar_t text[400];
  if (window != nullptr) {
    wchar_t windowClass[256] = {};
    GetClassNameW(window, windowClass, 256);
    swprintf(text, 400, L"%ls %d %ls %ls %llu %lld", qmstandin::kWindowEvent, index, windowClass, name,
             static_cast<unsigned long long>(wParam), static_cast<long long>(lParam));
  } else {
    swprintf(text, 400, L"%ls %d %ls %llu %lld", qmstandin::kThreadEvent, index, name,
             static_cast<unsigned long long>(wParam), static_cast<long long>(lParam));
  }
  Log(text);
}

thread_local int t_index = 0;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ENDSESSION || message == WM_CLOSE || message == WM_QUERYENDSESSION) {
    LogMessage(window, t_index, message, wParam, lParam);
    if (message == WM_ENDSESSION && g_options.mode == Mode::kCooperative) End(qmstandin::kEndedOnWindowEndSession);
    if (message == WM_CLOSE) return 0;  // a shell does not close its desktop on request
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The queue of the calling thread exists once it has asked for a message.
void MakeQueue() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

void RunMessageLoop() {
  for (;;) {
    MSG msg = {};
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) Fail(qmstandin::kEndedOnMessageFailure, kGetMessage, GetLastError());
    if (got == 0) {  // WM_QUIT: to a window when msg.hwnd is set, else to the thread
      const bool toWindow = msg.hwnd != nullptr;
      LogMessage(msg.hwnd, t_index, WM_QUIT, msg.wParam, msg.lParam);
      if (g_options.mode == Mode::kCooperative) {
        End(toWindow ? qmstandin::kEndedOnWindowQuit : qmstandin::kEndedOnThreadQuit);
      }
      if (g_options.mode == Mode::kThreadQuit && !toWindow) End(qmstandin::kEndedOnThreadQuit);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void LogThread(int index) {
  wchar_t text[64];
  swprintf(text, 64, L"%ls %d %lu", qmstandin::kThreadEvent, index, GetCurrentThreadId());
  Log(text);
}

void MakeWindows() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kShellWindowClass;
  RegisterClassW(&windowClass);
  for (int i = 0; i < g_options.windows; ++i) {
    CreateWindowExW(0, kShellWindowClass, L"Quillmere shell stand-in", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                    nullptr, instance, nullptr);
  }
  if (g_options.progman) {
    windowClass.lpszClassName = kDesktopClass;
    RegisterClassW(&windowClass);
    CreateWindowExW(0, kDesktopClass, L"Program Manager", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
  }
}

DWORD WINAPI WindowThread(void* index) {
  t_index = static_cast<int>(reinterpret_cast<INT_PTR>(index));
  LogThread(t_index);
  MakeQueue();
  MakeWindows();
  ReleaseSemaphore(g_threadsUp, 1, nullptr);
  RunMessageLoop();
  return 0;
}

DWORD WINAPI MessageThread(void* index) {
  t_index = static_cast<int>(reinterpret_cast<INT_PTR>(index));
  LogThread(t_index);
  MakeQueue();
  ReleaseSemaphore(g_threadsUp, 1, nullptr);
  RunMessageLoop();
  return 0;
}

void SignalReady() {
  if (g_options.readyEvent.empty()) return;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, g_options.readyEvent.c_str());
  if (ready == nullptr) Fail(qmstandin::kEndedOnNoReadyEvent, kOpenReadyEvent, GetLastError());
  SetEvent(ready);
  CloseHandle(ready);
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, int index) {
  HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<INT_PTR>(index)), 0, nullptr);
  if (thread == nullptr) Fail(qmstandin::kEndedOnNoThread, kCreateThread, GetLastError());
  return thread;
}

bool ParseOptions(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring flag = argv[i];
    auto next = [&]() -> const wchar_t* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (flag == L"--mode") {
      const wchar_t* value = next();
      if (value == nullptr) return false;
      std::wstring mode = value;
      if (mode == L"cooperative")
        g_options.mode = Mode::kCooperative;
      else if (mode == L"thread-quit")
        g_options.mode = Mode::kThreadQuit;
      else if (mode == L"never")
        g_options.mode = Mode::kNever;
      else
        return false;
    } else if (flag == L"--threads") {
      const wchar_t* value = next();
      if (value == nullptr) return false;
      g_options.extraThreads = _wtoi(value);
    } else if (flag == L"--windows") {
      const wchar_t* value = next();
      if (value == nullptr || _wtoi(value) < 1) return false;
      g_options.windows = _wtoi(value);
    } else if (flag == L"--queueless-main") {
      g_options.queuelessMain = true;
    } else if (flag == L"--no-ui") {
      g_options.noUi = true;
    } else if (flag == L"--progman") {
      g_options.progman = true;
    } else if (flag == L"--idle-delay") {
      const wchar_t* value = next();
      if (value == nullptr) return false;
      g_options.idleDelayMs = static_cast<DWORD>(_wtoi(value));
    } else if (flag == L"--log") {
      const wchar_t* value = next();
      if (value == nullptr) return false;
      g_options.logPath = value;
    } else if (flag == L"--ready") {
      const wchar_t* value = next();
      if (value == nullptr) return false;
      g_options.readyEvent = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  g_start = GetTickCount64();
  InitializeCriticalSection(&g_logLock);
  bool parsed = ParseOptions(argc, argv);
  wchar_t fromEnvironment[1024] = {};
  if (argc == 1 && GetEnvironmentVariableW(L"QM_SHELL_STANDIN_ARGS", fromEnvironment, 1024) > 0) {
    std::vector<wchar_t*> args = {argv[0]};
    std::wstring rest = fromEnvironment;
    static std::vector<std::wstring> tokens;
    for (size_t start = 0; start < rest.size();) {
      size_t end = rest.find(L' ', start);
      if (end == std::wstring::npos) end = rest.size();
      if (end > start) tokens.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
    for (std::wstring& token : tokens) args.push_back(token.data());
    parsed = ParseOptions(static_cast<int>(args.size()), args.data());
  }
  if (g_options.logPath.empty()) {
    wchar_t self[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    g_options.logPath = std::wstring(self) + qmstandin::kShellLogSuffix;
  }
  g_log =
      CreateFileW(g_options.logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_log == INVALID_HANDLE_VALUE) ExitProcess(qmstandin::FailedStepExitCode(kOpenLog, GetLastError()));
  Log(std::wstring(qmstandin::kStartEvent) + L" " + GetCommandLineW());
  if (!parsed) Fail(qmstandin::kEndedOnBadCommandLine, kCommandLine, ERROR_BAD_ARGUMENTS);
  LogThread(0);

  if (g_options.idleDelayMs != 0) Sleep(g_options.idleDelayMs);
  if (g_options.noUi) {
    Log(qmstandin::kReadyEvent);
    SignalReady();
    for (;;) Sleep(INFINITE);
  }

  g_threadsUp = CreateSemaphoreW(nullptr, 0, 1024, nullptr);
  if (g_threadsUp == nullptr) Fail(qmstandin::kEndedOnNoSemaphore, kCreateSemaphore, GetLastError());
  int started = 0;
  int index = 1;
  if (g_options.queuelessMain) {
    CloseHandle(StartThread(WindowThread, index++));
    ++started;
  } else {
    MakeQueue();
    MakeWindows();
  }
  for (int i = 0; i < g_options.extraThreads; ++i) {
    // One at a time, so that creation order is also the order of the thread indices.
    CloseHandle(StartThread(MessageThread, index++));
    WaitForSingleObject(g_threadsUp, INFINITE);
  }
  for (int i = 0; i < started; ++i) WaitForSingleObject(g_threadsUp, INFINITE);

  Log(qmstandin::kReadyEvent);
  SignalReady();

  if (g_options.queuelessMain) {
    // Waits without a queue: nothing may be posted to this thread.
    for (;;) Sleep(INFINITE);
  }
  RunMessageLoop();
  return 0;
}
