#include "command_pipe_server.h"

#include <cstdio>

#include "client_record.h"

namespace qmstandin {

namespace {

// Holds the server's slim lock for its scope.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK& lock_;
};

constexpr ULONG kExclusiveWait = 0;  // SleepConditionVariableSRW flags: the lock is held exclusively

constexpr DWORD kBufferBytes = 256;
constexpr DWORD kDefaultTimeoutMs = 0;

// Waits for an overlapped operation or the stop event. False when stopped (the operation is
// cancelled and finished before returning, so `overlapped` may go out of scope).
bool Await(HANDLE instance, OVERLAPPED& overlapped, HANDLE stop, DWORD& transferred, DWORD& error) {
  const HANDLE waits[] = {overlapped.hEvent, stop};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIo(instance);
    GetOverlappedResult(instance, &overlapped, &transferred, TRUE);
    return false;
  }
  error = GetOverlappedResult(instance, &overlapped, &transferred, FALSE) ? ERROR_SUCCESS : GetLastError();
  return true;
}

}  // namespace

std::string HexBytes(const std::vector<std::uint8_t>& bytes) { return HexText(bytes.data(), bytes.size()); }

CommandPipeServer::CommandPipeServer(Options options, OnConnection onConnection)
    : options_(std::move(options)),
      onConnection_(std::move(onConnection)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  for (int i = 0; i < options_.listeners; ++i) {
    HANDLE instance = CreateNamedPipeW(options_.pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, options_.maxInstances,
                                       kBufferBytes, kBufferBytes, kDefaultTimeoutMs, nullptr);
    if (instance == INVALID_HANDLE_VALUE) {
      ok_ = false;
      error_ = GetLastError();
      break;
    }
    instances_.push_back(instance);
  }
  // Each thread owns its instance from here on.
  for (HANDLE instance : instances_) threads_.emplace_back([this, instance] { Serve(instance); });
}

CommandPipeServer::~CommandPipeServer() {
  SetEvent(stop_);
  for (std::thread& t : threads_) t.join();
  CloseHandle(stop_);
}

std::vector<Connection> CommandPipeServer::connections() const {
  ExclusiveLock lock(lock_);
  return connections_;
}

std::size_t CommandPipeServer::ConnectionCount() const {
  ExclusiveLock lock(lock_);
  return connections_.size();
}

bool CommandPipeServer::WaitUntil(DWORD timeoutMs, const std::function<bool()>& met) const {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  ExclusiveLock lock(lock_);
  for (;;) {
    if (met()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    (void)SleepConditionVariableSRW(&changed_, &lock_, static_cast<DWORD>(deadline - now), kExclusiveWait);
  }
}

bool CommandPipeServer::WaitForConnections(std::size_t count, DWORD timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return connections_.size() >= count; });
}

bool CommandPipeServer::WaitUntilReady(DWORD timeoutMs) const {
  return WaitUntil(timeoutMs, [&] { return ReadyLocked(); });
}

// Every thread waits for a client (so each has served and recorded its last connection), and no
// instance has one. The count alone lags: it drops only once the thread wakes, and Wine signals
// a connect's event only when that thread next runs, long after the client may have come and
// gone. The instance tells at once: a peek at one that listens fails with ERROR_BAD_PIPE (or
// ERROR_PIPE_LISTENING); at one with a client, or whose client has gone unserved, it succeeds or
// fails otherwise (ERROR_BROKEN_PIPE).
bool CommandPipeServer::ReadyLocked() const {
  if (!ok_ || waitingForClient_ != instances_.size()) return false;
  for (HANDLE instance : instances_) {
    if (PeekNamedPipe(instance, nullptr, 0, nullptr, nullptr, nullptr)) return false;
    const DWORD error = GetLastError();
    if (error != ERROR_BAD_PIPE && error != ERROR_PIPE_LISTENING) return false;
  }
  return true;
}

void CommandPipeServer::Serve(HANDLE instance) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    ResetEvent(overlapped.hEvent);
    bool connected = ConnectNamedPipe(instance, &overlapped) != FALSE;
    DWORD error = connected ? ERROR_SUCCESS : GetLastError();
    DWORD transferred = 0;
    if (error == ERROR_IO_PENDING) {
      {
        ExclusiveLock lock(lock_);
        ++waitingForClient_;
      }
      WakeAllConditionVariable(&changed_);
      const bool came = Await(instance, overlapped, stop_, transferred, error);
      {
        // Before the instance can go: the ready check peeks at the instances of waiting threads.
        ExclusiveLock lock(lock_);
        --waitingForClient_;
      }
      if (!came) break;
    } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
      error = ERROR_SUCCESS;  // the client came before the call (and may be gone again; its data stay)
    }
    if (error != ERROR_SUCCESS) break;

    Connection connection{options_.pipeName, {}};
    bool stopped = false;
    if (options_.readMessages) {
      // Everything the client writes until it closes its end.
      for (;;) {
        std::uint8_t buffer[kBufferBytes];
        ResetEvent(overlapped.hEvent);
        DWORD readError =
            ReadFile(instance, buffer, sizeof buffer, nullptr, &overlapped) ? ERROR_SUCCESS : GetLastError();
        transferred = 0;
        if (readError == ERROR_IO_PENDING || readError == ERROR_SUCCESS || readError == ERROR_MORE_DATA) {
          if (!Await(instance, overlapped, stop_, transferred, readError)) {
            stopped = true;
            break;
          }
        }
        connection.bytes.insert(connection.bytes.end(), buffer, buffer + transferred);
        if (readError != ERROR_SUCCESS && readError != ERROR_MORE_DATA) break;
      }
    }
    DisconnectNamedPipe(instance);
    if (stopped) break;
    bool keepServing = onConnection_ ? onConnection_(connection) : true;
    {
      ExclusiveLock lock(lock_);
      connections_.push_back(std::move(connection));
    }
    WakeAllConditionVariable(&changed_);
    if (!keepServing) break;
  }
  CloseHandle(overlapped.hEvent);
  CloseHandle(instance);  // the name goes once its last instance does
}

}  // namespace qmstandin
