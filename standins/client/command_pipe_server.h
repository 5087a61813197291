// A named-pipe server that takes the installer's command messages, as the client and its agents
// do: message-mode instances, one message per connection, nothing answered. Used by the client
// stand-in and by the tests (which also use it for a busy pipe and for a server that hangs up
// without reading).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qmstandin {

// What one connection delivered, in the order the bytes arrived.
struct Connection {
  std::wstring pipeName;
  std::vector<std::uint8_t> bytes;
};

// "0C 00 00 00 ..." for a log line or a test message.
std::string HexBytes(const std::vector<std::uint8_t>& bytes);

class CommandPipeServer {
 public:
  struct Options {
    std::wstring pipeName;  // full name, "\\.\pipe\..."
    // Instances kept listening, each on its own thread and reused connection after connection,
    // so the name never disappears between two clients.
    int listeners = 2;
    DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
    // False: accept, then hang up at once without reading anything.
    bool readMessages = true;
  };
  // Called on the instance's thread after each connection ended (the client closed, or the
  // server hung up); may return false to stop serving this name.
  using OnConnection = std::function<bool(const Connection&)>;

  // The instances exist when the constructor returns; `ok()` tells whether all were created, and
  // `error()` why one was not (the error of its CreateNamedPipeW).
  CommandPipeServer(Options options, OnConnection onConnection = {});
  CommandPipeServer(const CommandPipeServer&) = delete;
  CommandPipeServer& operator=(const CommandPipeServer&) = delete;
  ~CommandPipeServer();  // stops every instance and waits for its thread

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }
  const std::wstring& pipeName() const { return options_.pipeName; }

  std::vector<Connection> connections() const;
  std::size_t ConnectionCount() const;  // connections().size() without the copy
  // Waits (at most `timeoutMs`) until that many connections ended and were recorded.
  bool WaitForConnections(std::size_t count, DWORD timeoutMs) const;
  // Waits (at most `timeoutMs`) until the server is ready for the next client: every connection
  // made so far has been served (`onConnection` called) and recorded, and every instance listens
  // again with no client on it. Holds at once when no client came since it last held, so a step
  // that may or may not have connected is followed by the same call.
  bool WaitUntilReady(DWORD timeoutMs) const;

 private:
  void Serve(HANDLE instance);
  // Waits (at most `timeoutMs`) until `met` holds, under the lock.
  bool WaitUntil(DWORD timeoutMs, const std::function<bool()>& met) const;
  bool ReadyLocked() const;

  Options options_;
  OnConnection onConnection_;
  HANDLE stop_;  // manual-reset event
  bool ok_ = true;
  DWORD error_ = ERROR_SUCCESS;
  std::vector<HANDLE> instances_;
  std::vector<std::thread> threads_;

  // The system's slim lock and condition variable, which take no handle ever: the tests count
  // the process's handles while servers run, and std::mutex here (winpthreads) makes its
  // events and semaphores on first contention or wait, in the middle of a measurement.
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  mutable CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  std::vector<Connection> connections_;
  // Threads whose instance has a connect pending; it lags behind a client that comes (see
  // ReadyLocked).
  std::size_t waitingForClient_ = 0;
};

}  // namespace qmstandin
