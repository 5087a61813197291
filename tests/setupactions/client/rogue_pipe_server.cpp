// rogue_pipe_server.exe: a hostile local program that squats on one of the installer's command
// pipes before the real server does. Test only.
//
//   rogue_pipe_server.exe <full pipe name> never-read|retake <ready event name>
//
//   never-read  one instance with zero-byte buffers; accepts a client and never reads, so a
//               writer's data can never be taken; takes the next client once that one has gone
//   retake      one instance that the program's own client holds; in a tight loop it hangs up
//               that client, lets the instance listen and takes it again at once, so a waiter
//               is told the pipe is free and the open after finds it busy
//
// Sets the named event (made by the caller) once the pipe exists, then runs until terminated.
// A step that fails ends it with step * 0x10000 + error (standin_exit.h): 1 the command line
// (ERROR_BAD_ARGUMENTS), 2 opening the ready event, 3 creating the pipe's instance, 4 creating
// the event that retake listens with.
#include <windows.h>

#include <cwchar>

#include "standin_exit.h"

namespace {

constexpr DWORD kNoBuffer = 0;
constexpr DWORD kOneInstance = 1;
constexpr DWORD kDefaultTimeout = 0;
constexpr DWORD kPollMs = 5;
enum Step : DWORD { kCommandLine = 1, kOpenReadyEvent, kCreateInstance, kCreateListenEvent };

int Failed(Step step, DWORD error) { return static_cast<int>(qmstandin::FailedStepExitCode(step, error)); }

HANDLE MakeInstance(const wchar_t* name, DWORD flags) {
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | flags, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                          kOneInstance, kNoBuffer, kNoBuffer, kDefaultTimeout, nullptr);
}

HANDLE OpenOwnClient(const wchar_t* name) {
  return CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

int NeverRead(HANDLE instance, HANDLE ready) {
  SetEvent(ready);
  for (;;) {
    (void)ConnectNamedPipe(instance, nullptr);
    // Holds the connection and never reads; only looks (without taking anything) whether the
    // client has gone, to take the next one.
    while (PeekNamedPipe(instance, nullptr, 0, nullptr, nullptr, nullptr)) Sleep(kPollMs);
    DisconnectNamedPipe(instance);
  }
}

int Retake(const wchar_t* name, HANDLE instance, HANDLE ready) {
  HANDLE listened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (listened == nullptr) return Failed(kCreateListenEvent, GetLastError());
  for (bool first = true;; first = false) {
    // Listen without blocking, then take the instance back with our own client at once.
    OVERLAPPED listening = {};
    listening.hEvent = listened;
    ResetEvent(listened);
    (void)ConnectNamedPipe(instance, &listening);
    HANDLE own = INVALID_HANDLE_VALUE;
    while (own == INVALID_HANDLE_VALUE) own = OpenOwnClient(name);
    DWORD ignored = 0;
    (void)GetOverlappedResult(instance, &listening, &ignored, TRUE);
    if (first) SetEvent(ready);
    CloseHandle(own);
    DisconnectNamedPipe(instance);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return Failed(kCommandLine, ERROR_BAD_ARGUMENTS);
  const bool neverRead = std::wcscmp(argv[2], L"never-read") == 0;
  if (!neverRead && std::wcscmp(argv[2], L"retake") != 0) return Failed(kCommandLine, ERROR_BAD_ARGUMENTS);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (ready == nullptr) return Failed(kOpenReadyEvent, GetLastError());
  HANDLE instance = MakeInstance(argv[1], neverRead ? 0 : FILE_FLAG_OVERLAPPED);
  if (instance == INVALID_HANDLE_VALUE) return Failed(kCreateInstance, GetLastError());
  return neverRead ? NeverRead(instance, ready) : Retake(argv[1], instance, ready);
}
