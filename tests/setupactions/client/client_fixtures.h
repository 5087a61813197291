// Fixtures for the client-control tests: the platform calls of setupactions.dll observed (and,
// where a test needs it, answered) at its import table; the product's registry keys in the
// test prefix; the stand-in client program; a pipe whose only instance is held busy.
#pragma once

#include <windows.h>
#include <msi.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_record.h"
#include "command_pipe_server.h"
#include "fake_installer.h"
#include "import_seam.h"
#include "test_env.h"

namespace qmtest::client {

namespace imp = qmtest::imp;
using Action = UINT(__stdcall*)(MSIHANDLE);

// The client's names and wire format, as the stand-in client serves and records them.
using qmstandin::kAgentPipe;
using qmstandin::kClientMutexName;
using qmstandin::kPipePrefix;
using qmstandin::kRestoreAgentPipe;

// The two messages as the servers must see them.
extern const std::vector<std::uint8_t> kStopBytes;
extern const std::vector<std::uint8_t> kStartBytes;

// Every platform call of the client control, recorded in order, as the seam saw it. Defaults
// never really wait: WaitNamedPipeW fails at once, WaitForSingleObject times out at once, Sleep
// returns, and ShellExecuteW reports success without launching. The rest pass through to the
// platform.
class ClientCalls {
 public:
  struct MutexOpen {
    DWORD access;
    BOOL inherit;
    std::wstring name;
    HANDLE result;
  };
  struct FileOpen {
    std::wstring name;
    DWORD access, share;
    bool securityNull;
    DWORD disposition, flags;
    bool templateNull;
    HANDLE result;
    DWORD error;
  };
  struct PipeWait {
    std::wstring name;
    DWORD timeout;
    BOOL result;
  };
  struct ModeChange {
    HANDLE pipe;
    std::optional<DWORD> mode;
    bool collectCountNull, collectTimeoutNull;
  };
  struct Write {
    HANDLE file;
    std::vector<std::uint8_t> bytes;
    DWORD toWrite;
    bool countNull;
    LPOVERLAPPED overlapped;
    HANDLE overlappedEvent;  // its hEvent, or null
    bool overlappedZeroed;   // every field but hEvent zero on entry
    BOOL result;
    DWORD error;
  };
  struct EventCreate {
    bool securityNull;
    BOOL manualReset, initialState;
    bool nameNull;
    HANDLE result;
  };
  struct Cancel {
    HANDLE file;
    LPOVERLAPPED overlapped;
  };
  struct OverlappedResult {
    HANDLE file;
    LPOVERLAPPED overlapped;
    bool countNull;
    BOOL wait;
  };
  struct ObjectWait {
    HANDLE handle;
    DWORD timeout;
    DWORD result;
  };
  struct KeyOpen {
    HKEY parent;
    std::wstring subKey;
    DWORD options;
    REGSAM access;
    LONG result;
    HKEY key;
    SIZE_T subKeyStorageBytes;  // HeapSize of the path storage, for the user key only
    const void* subKeyPointer;
  };
  struct ValueRead {
    HKEY key;
    std::wstring value;
    bool reservedNull, typeNull;
    DWORD sizeOnEntry;
    LONG result;
  };
  struct Allocation {
    DWORD flags;
    SIZE_T bytes;
    LPVOID result;
  };
  struct Launch {
    HWND owner;
    std::wstring verb, file, parameters;
    bool directoryNull;
    INT show;
  };

  explicit ClientCalls(qmtest::Seam& seam);

  // Knobs: what the fixture plays instead of the platform. A call that a test wants to fail it
  // fails at the seam (seam.Fail<imp::CreateFileW>(...)); the records below show it all the same.
  // WaitNamedPipeW waits the shortest time (on a busy pipe it times out at once) unless a test
  // answers it itself or lets the platform's own wait, as long as the DLL asks, through
  // (seam.PassThrough<imp::WaitNamedPipeW>()).
  std::function<void()> beforeModeChange;
  // Answers WriteFile instead of the platform (nothing is written then).
  std::function<BOOL(LPOVERLAPPED overlapped)> onWrite;
  // Answers WaitForSingleObject on the handle it accepts (nullopt: as without it).
  std::function<std::optional<DWORD>(HANDLE handle, DWORD timeout)> onObjectWait;
  // Answers CancelIoEx and GetOverlappedResult instead of the platform, for a write that onWrite
  // left pending (the platform has no such write to cancel or wait for).
  bool fakeCompletion = false;
  // Answers ProcessIdToSessionId instead of the platform (under Wine every process is in session 1).
  std::function<BOOL(DWORD processId, DWORD* session)> onSessionOf;
  bool realObjectWait = false;  // pass WaitForSingleObject through, its timeout capped
  bool realLaunch = false;
  HINSTANCE launchResult;                       // what ShellExecuteW reports when not launching for real
  std::optional<std::uint8_t> fillAllocations;  // every block handed out filled with this byte

  // Records.
  std::vector<std::string> order;  // the names of the calls recorded below (HeapAlloc aside), in order
  std::vector<MutexOpen> mutexOpens;
  std::vector<FileOpen> fileOpens;
  std::vector<PipeWait> pipeWaits;
  std::vector<ModeChange> modeChanges;
  std::vector<Write> writes;
  std::vector<EventCreate> eventCreates;
  std::vector<Cancel> cancels;
  std::vector<OverlappedResult> overlappedResults;
  std::vector<HANDLE> mutexReleases;
  std::vector<DWORD> sessionQueries;  // the process id of each ProcessIdToSessionId
  std::vector<ObjectWait> objectWaits;
  std::vector<DWORD> sleeps;
  std::vector<HANDLE> closedHandles;
  std::vector<KeyOpen> keyOpens;
  std::vector<ValueRead> valueReads;
  std::vector<HKEY> closedKeys;
  std::vector<Allocation> allocations;
  std::vector<const void*> freed;
  std::vector<Launch> launches;
  // Key closes and the release of the user-key path, by key path: "RegCloseKey Software\Quillmere".
  std::vector<std::string> releases;

  // Forgets every record (the knobs stay).
  void Clear();
  // Every handle, key and heap block that the DLL obtained was closed or freed exactly once, and
  // nothing else was (the seam's tally since the last Clear).
  void ExpectEverythingClosed() const;
  // Order of the names in `order`, filtered to those given.
  std::vector<std::string> OrderOf(const std::vector<std::string>& names) const;

 private:
  // Records every call of I (in `order` too) with `watcher`.
  template <typename I, typename W>
  void Watch(W watcher);
  void NoteRelease(const void* released);

  qmtest::Seam& seam_;
};

// The product keys in the test prefix's 32-bit view, removed before and after each test.
class ProductRegistry {
 public:
  ProductRegistry();
  ~ProductRegistry();
  ProductRegistry(const ProductRegistry&) = delete;
  ProductRegistry& operator=(const ProductRegistry&) = delete;

  // Stores `text` with its terminator as REG_SZ or, unterminated, as exactly its characters in
  // REG_BINARY: Wine's string setter always appends a terminator, and the library never asks
  // for the type. `dropBytes` cuts that many bytes off the end of the data.
  static void SetText(HKEY root, const std::wstring& subKey, const wchar_t* name, const std::wstring& text,
                      bool terminated = true, DWORD dropBytes = 0);
  static void SetMachineText(const wchar_t* name, const std::wstring& text, bool terminated = true) {
    SetText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmere", name, text, terminated);
  }
  // LastUsedUserName = user; Software\Quillmere\Users\<user> CacheName = cacheName.
  static void SetUser(const std::wstring& user, const std::wstring& cacheName);
  static void Clear();
};

// The DLL behind a scripted installer, its client-control calls recorded, the product keys
// cleared around the test.
class ClientActionTest : public ::testing::Test {
 protected:
  qmtest::LoadedDll dll{L"setupactions.dll"};
  qmtest::Seam seam{dll.get()};
  qmtest::FakeInstaller installer{seam};
  ClientCalls calls{seam};
  ProductRegistry registry;
};

// The client mutex opened as both actions must: by its name, for SYNCHRONIZE only, not inherited.
void ExpectSynchronizeOnlyOpen(const ClientCalls::MutexOpen& open);

// The mutex that says "the client runs", held by the test process itself.
class ClientMutex {
 public:
  ClientMutex();
  ~ClientMutex();
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// quillmere_client.exe in client mode, ready when constructed; terminated if still running at
// the end. See the stand-in's own header comment for its options.
class StandInClient {
 public:
  explicit StandInClient(const std::vector<std::wstring>& options);
  ::testing::AssertionResult ready() const { return child_.ready(); }
  bool WaitForExit(DWORD timeoutMs) const;
  std::vector<std::string> LogLines() const;
  // Waits until the log holds at least `count` lines.
  std::vector<std::string> WaitForLogLines(std::size_t count, DWORD timeoutMs) const;

 private:
  static std::wstring Command(const std::filesystem::path& log, const std::vector<std::wstring>& options);

  qmtest::ScopedTempDir dir_{L"qmclient"};
  std::filesystem::path log_;
  qmtest::ReadyChild child_;
};

std::vector<std::string> ReadLines(const std::filesystem::path& file);

// A pipe of one instance that a connected client of the test holds: every open finds it busy
// until Free() hangs up that client and the instance listens again.
class BusyPipe {
 public:
  explicit BusyPipe(const std::wstring& pipeName);
  ~BusyPipe();
  bool busy() const { return holder_ != INVALID_HANDLE_VALUE; }
  bool Free();
  qmstandin::CommandPipeServer& server() { return server_; }

 private:
  qmstandin::CommandPipeServer server_;
  HANDLE holder_ = INVALID_HANDLE_VALUE;
};

// rogue_pipe_server.exe squatting on `pipeName` (see its header comment for the modes), ready
// when constructed, terminated with the object.
class RoguePipeServer {
 public:
  RoguePipeServer(const std::wstring& pipeName, const wchar_t* mode);
  ::testing::AssertionResult ready() const { return child_.ready(); }

 private:
  qmtest::ReadyChild child_;
};

using qmtest::Narrow;
std::string ReceivedLine(const std::wstring& pipe, const std::vector<std::uint8_t>& bytes);

}  // namespace qmtest::client
