/*
 * Answers and records the system calls that a DLL makes through the import seam, and sets up the
 * registry values, mutex, pipes and child processes those calls meet. ClientCalls first installs
 * answers, which consult its switches and hooks when a call comes, then watchers, which append the
 * call to record vectors. Frees and key closes are tied back to earlier registry opens through
 * keyOpens. The registry, mutex and pipe helpers act on real system objects and undo their work in
 * their destructors, so they must live as long as the calls under test.
 */
#include "client_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "standin_text.h"

namespace qmtest::client {

const std::vector<std::uint8_t> kStopBytes(qmstandin::kStopCommandBytes.begin(), qmstandin::kStopCommandBytes.end());
const std::vector<std::uint8_t> kStartBytes(qmstandin::kStartCommandBytes.begin(), qmstandin::kStartCommandBytes.end());

// Compares the access for equality, so an open that asks for SYNCHRONIZE and more, such as
// MUTEX_ALL_ACCESS, fails too.
void ExpectSynchronizeOnlyOpen(const ClientCalls::MutexOpen& open) {
  EXPECT_EQ(open.access, 0x00100000u);  // SYNCHRONIZE
  EXPECT_EQ(open.inherit, FALSE);
  EXPECT_EQ(open.name, kClientMutexName);
}

namespace {

constexpr DWORD kObjectWaitCapMs = 10000;
constexpr DWORD kReadyTimeoutMs = 10000;
constexpr wchar_t kUsersPrefix[] = L"Software\\Quillmere\\Users\\";
// ShellExecuteW reports success as a value above 32, so 42 reads as a launch that worked.
const HINSTANCE kLaunchSucceeded = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));

}  // namespace

std::string ReceivedLine(const std::wstring& pipe, const std::vector<std::uint8_t>& bytes) {
  return qmstandin::ReceivedRecord(qmstandin::Utf8(pipe), bytes);
}

// Notes the call's name in `order`, then runs the watcher. HeapAlloc is left out of `order` and
// shows up in `allocations` only, while HeapFree is in both `order` and `freed`. The lambda keeps
// `this`, so the object must outlive the DLL calls made through the seam.
template <typename I, typename W>
void ClientCalls::Watch(W watcher) {
  seam_.Watch<I>([this, watcher](const qmtest::CallOf<I>& call, auto... args) {
    if (!std::is_same_v<I, imp::HeapAlloc>) order.push_back(I::kName);
    watcher(call, args...);
  });
}

ClientCalls::ClientCalls(qmtest::Seam& seam) : launchResult(kLaunchSucceeded), seam_(seam) {
  // What the fixture plays: waits that never wait (a busy pipe's wait is given the shortest time,
  // and so times out at once), a launch that does not happen.
  seam.Answer<imp::WaitNamedPipeW>([](auto original, LPCWSTR name, DWORD) {
    return original(name, qmtest::imp::kShortestWait<imp::WaitNamedPipeW>);
  });
  // The hook runs after the pipe was opened and before its mode changes, so a test can alter the
  // other end in between.
  seam.Answer<imp::SetNamedPipeHandleState>(
      [this](auto original, HANDLE pipe, LPDWORD mode, LPDWORD count, LPDWORD timeout) {
        if (beforeModeChange) beforeModeChange();
        return original(pipe, mode, count, timeout);
      });
  // With onWrite set nothing reaches the pipe: the hook sees only the OVERLAPPED, and its return
  // value and last error are what the DLL gets.
  seam.Answer<imp::WriteFile>(
      [this](auto original, HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
        return onWrite ? onWrite(ov) : original(file, data, size, written, ov);
      });
  // A write played by onWrite has no real I/O pending to cancel. fakeCompletion therefore makes
  // the cancel succeed here and the result below report ERROR_OPERATION_ABORTED, as for a write
  // that was cancelled in time.
  seam.Answer<imp::CancelIoEx>(
      [this](auto original, HANDLE file, LPOVERLAPPED ov) { return fakeCompletion ? TRUE : original(file, ov); });
  seam.Answer<imp::GetOverlappedResult>([this](auto original, HANDLE file, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    if (fakeCompletion) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    return original(file, ov, count, wait);
  });
  seam.Answer<imp::ProcessIdToSessionId>([this](auto original, DWORD processId, DWORD* session) {
    return onSessionOf ? onSessionOf(processId, session) : original(processId, session);
  });
  // The hook decides first and may return nullopt to leave the wait to the switch. Without
  // realObjectWait the answer is WAIT_TIMEOUT at once; with it the wait is real but capped, so
  // INFINITE becomes 10000 ms and a test cannot hang on it.
  seam.Answer<imp::WaitForSingleObject>([this](auto original, HANDLE h, DWORD timeout) {
    std::optional<DWORD> answer = onObjectWait ? onObjectWait(h, timeout) : std::nullopt;
    return answer ? *answer : realObjectWait ? original(h, std::min(timeout, kObjectWaitCapMs)) : WAIT_TIMEOUT;
  });
  seam.Answer<imp::Sleep>([](DWORD) {});
  // The fill covers just the requested bytes, so a read of storage the DLL never wrote meets a
  // known value. It comes after the allocation and so also overwrites the zeroes of
  // HEAP_ZERO_MEMORY.
  seam.Answer<imp::HeapAlloc>([this](auto original, HANDLE heap, DWORD flags, SIZE_T bytes) -> LPVOID {
    LPVOID block = original(heap, flags, bytes);
    if (block != nullptr && fillAllocations) std::memset(block, *fillAllocations, bytes);
    return block;
  });
  seam.Answer<imp::ShellExecuteW>(
      [this](auto original, HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, INT show) {
        return realLaunch ? original(owner, verb, file, params, dir, show) : launchResult;
      });

  // What the fixture records, of every call, failed or not.
  Watch<imp::OpenMutexW>([this](const auto& call, auto...) {
    mutexOpens.push_back({call.template arg<0>(), call.template arg<1>(), call.template arg<2>(), call.result});
  });
  Watch<imp::CloseHandle>([this](const auto& call, auto...) { closedHandles.push_back(call.template arg<0>()); });
  Watch<imp::CreateFileW>([this](const auto& call, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES sa, DWORD, DWORD,
                                 HANDLE templ) {
    fileOpens.push_back({call.template arg<0>(), call.template arg<1>(), call.template arg<2>(), sa == nullptr,
                         call.template arg<4>(), call.template arg<5>(), templ == nullptr, call.result, call.error});
  });
  Watch<imp::WaitNamedPipeW>([this](const auto& call, auto...) {
    pipeWaits.push_back({call.template arg<0>(), call.template arg<1>(), call.result});
  });
  Watch<imp::SetNamedPipeHandleState>([this](const auto& call, HANDLE pipe, LPDWORD mode, LPDWORD count,
                                             LPDWORD timeout) {
    // The mode is taken as it was on entry; nullopt records a null pointer, which differs from a
    // mode of 0.
    modeChanges.push_back({pipe, mode != nullptr ? std::optional<DWORD>(call.template arg<1>().onEntry) : std::nullopt,
                           count == nullptr, timeout == nullptr});
  });
  Watch<imp::WriteFile>(
      [this](const auto& call, HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // WriteFile itself changes the OVERLAPPED, so the entry copy is judged. It must equal a
        // zeroed structure that has only the event set; a leftover offset, for example, makes the
        // flag false.
        const OVERLAPPED& onEntry = call.template arg<4>().onEntry;
        OVERLAPPED blank = {};
        blank.hEvent = onEntry.hEvent;
        writes.push_back({file, std::vector<std::uint8_t>(bytes, bytes + size), size, written == nullptr, ov,
                          ov != nullptr ? onEntry.hEvent : nullptr,
                          ov == nullptr || std::memcmp(&blank, &onEntry, sizeof blank) == 0, call.result, call.error});
      });
  Watch<imp::CreateEventW>([this](const auto& call, LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
    eventCreates.push_back({sa == nullptr, manual, initial, name == nullptr, call.result});
  });
  Watch<imp::CancelIoEx>([this](const auto&, HANDLE file, LPOVERLAPPED ov) { cancels.push_back({file, ov}); });
  Watch<imp::GetOverlappedResult>([this](const auto&, HANDLE file, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    overlappedResults.push_back({file, ov, count == nullptr, wait});
  });
  Watch<imp::ProcessIdToSessionId>(
      [this](const auto& call, auto...) { sessionQueries.push_back(call.template arg<0>()); });
  Watch<imp::ReleaseMutex>([this](const auto& call, auto...) { mutexReleases.push_back(call.template arg<0>()); });
  Watch<imp::WaitForSingleObject>([this](const auto& call, auto...) {
    objectWaits.push_back({call.template arg<0>(), call.template arg<1>(), call.result});
  });
  Watch<imp::Sleep>([this](const auto& call, auto...) { sleeps.push_back(call.template arg<0>()); });
  Watch<imp::HeapAlloc>([this](const auto& call, auto...) {
    allocations.push_back({call.template arg<1>(), call.template arg<2>(), call.result});
  });
  Watch<imp::HeapFree>([this](const auto& call, auto...) {
    freed.push_back(call.template arg<2>());
    NoteRelease(call.template arg<2>());
  });
  Watch<imp::RegOpenKeyExW>(
      [this](const auto& call, HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY out) {
        const std::wstring& path = call.template arg<1>();
        SIZE_T storage = 0;
        // Only per-user paths are measured. HeapSize needs the start of a live process heap block,
        // so such a path must come in its own allocation. A size of 0 tells NoteRelease that no
        // block belongs to this open.
        if (path.rfind(kUsersPrefix, 0) == 0) storage = HeapSize(GetProcessHeap(), 0, subKey);
        keyOpens.push_back({parent, path, options, access, call.result, call.result == ERROR_SUCCESS ? *out : nullptr,
                            storage, subKey});
      });
  Watch<imp::RegQueryValueExW>(
      [this](const auto& call, HKEY key, LPCWSTR, LPDWORD reserved, LPDWORD type, LPBYTE, LPDWORD size) {
        // The size is the capacity the DLL passed in, before the call replaced it with the stored
        // length; 0xFFFFFFFF records a null pointer.
        valueReads.push_back({key, call.template arg<1>(), reserved == nullptr, type == nullptr,
                              size != nullptr ? call.template arg<5>().onEntry : 0xFFFFFFFF, call.result});
      });
  Watch<imp::RegCloseKey>([this](const auto& call, auto...) {
    closedKeys.push_back(call.template arg<0>());
    NoteRelease(call.template arg<0>());
  });
  Watch<imp::ShellExecuteW>([this](const auto& call, HWND owner, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR dir, INT show) {
    launches.push_back(
        {owner, call.template arg<1>(), call.template arg<2>(), call.template arg<3>(), dir == nullptr, show});
  });
}

// Empties the records and the tally together, but leaves switches and hooks as set. A key opened
// before this and closed after it no longer finds its open, so it adds nothing to `releases`.
void ClientCalls::Clear() {
  seam_.tally().Clear();
  order.clear();
  mutexOpens.clear();
  fileOpens.clear();
  pipeWaits.clear();
  modeChanges.clear();
  writes.clear();
  eventCreates.clear();
  cancels.clear();
  overlappedResults.clear();
  mutexReleases.clear();
  sessionQueries.clear();
  objectWaits.clear();
  sleeps.clear();
  closedHandles.clear();
  keyOpens.clear();
  valueReads.clear();
  closedKeys.clear();
  allocations.clear();
  freed.clear();
  launches.clear();
  releases.clear();
}

// The latest open that a closed key or a freed block belongs to (values are reused after a close).
void ClientCalls::NoteRelease(const void* released) {
  // Newest first: if two opens in turn returned the same key value, a close belongs to the second.
  // A failed open can match by its path's block but not by its key, and a release that matches no
  // open is not noted.
  for (auto open = keyOpens.rbegin(); open != keyOpens.rend(); ++open) {
    if (open->result == ERROR_SUCCESS && open->key == released) {
      releases.push_back("RegCloseKey " + Narrow(open->subKey));
      return;
    }
    if (open->subKeyStorageBytes != 0 && open->subKeyPointer == released) {
      releases.push_back("HeapFree " + Narrow(open->subKey));
      return;
    }
  }
}

void ClientCalls::ExpectEverythingClosed() const {
  EXPECT_TRUE(seam_.tally().Empty()) << "left behind " << seam_.tally().Describe();
  EXPECT_TRUE(seam_.tally().StrayReleases().empty()) << seam_.tally().Describe();
}

// Keeps call order and repeats. With CloseHandle, CreateFileW, Sleep, CloseHandle recorded, asking
// for CreateFileW and CloseHandle gives CloseHandle, CreateFileW, CloseHandle.
std::vector<std::string> ClientCalls::OrderOf(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const std::string& name : order) {
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(name);
  }
  return out;
}

ProductRegistry::ProductRegistry() { Clear(); }
ProductRegistry::~ProductRegistry() { Clear(); }

void ProductRegistry::SetText(HKEY root, const std::wstring& subKey, const wchar_t* name, const std::wstring& text,
                              bool terminated, DWORD dropBytes) {
  HKEY key = nullptr;
  LONG result =
      RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  ASSERT_EQ(result, ERROR_SUCCESS) << Narrow(subKey);
  // "ab" with its terminator takes 6 bytes, and dropBytes 1 stores 5, which ends in half a
  // character. dropBytes must not exceed the full size, because the subtraction is unsigned.
  const DWORD bytes = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)) - dropBytes;
  result = RegSetValueExW(key, name, 0, terminated ? REG_SZ : REG_BINARY, reinterpret_cast<const BYTE*>(text.c_str()),
                          bytes);
  if (result == ERROR_SUCCESS) {
    // The fixture is only worth something if the data are stored exactly as given.
    DWORD stored = 0;
    result = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &stored);
    EXPECT_EQ(stored, bytes) << Narrow(name);
  }
  // Closed before the assertion, since a failing ASSERT_EQ returns from the function at once.
  RegCloseKey(key);
  ASSERT_EQ(result, ERROR_SUCCESS) << Narrow(name);
}

void ProductRegistry::SetUser(const std::wstring& user, const std::wstring& cacheName) {
  SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"LastUsedUserName", user);
  // The name stored above selects this key: user "ann" leads to Software\Quillmere\Users\ann. A
  // backslash in the name would create nested keys.
  SetText(HKEY_CURRENT_USER, kUsersPrefix + user, L"CacheName", cacheName);
}

void ProductRegistry::Clear() {
  // Removes the whole Quillmere tree under both roots, whoever wrote it, in the same 32-bit view
  // that SetText writes to. A root that cannot be opened with full access, as HKEY_LOCAL_MACHINE
  // without elevation, is skipped and the other is still cleared.
  for (auto [root, parent] : {std::pair{HKEY_LOCAL_MACHINE, L"SOFTWARE"}, std::pair{HKEY_CURRENT_USER, L"Software"}}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, parent, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) continue;
    RegDeleteTreeW(key, L"Quillmere");
    RegCloseKey(key);
  }
}

// Created without an owner, so the name exists while a wait on the mutex can succeed at once. The
// name lasts until its last handle is closed, wherever that is held.
ClientMutex::ClientMutex() : handle_(CreateMutexW(nullptr, FALSE, kClientMutexName)) {}
ClientMutex::~ClientMutex() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

// A file that does not exist yet gives an empty list, which lets callers poll a log before its
// first line.
std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The command line is built from log_, and log_ from dir_, so the members must be declared in the
// order dir_, log_, child_.
StandInClient::StandInClient(const std::vector<std::wstring>& options)
    : log_(dir_.path() / L"client.log"), child_(Command(log_, options), L"--ready-event", kReadyTimeoutMs) {}

std::wstring StandInClient::Command(const std::filesystem::path& log, const std::vector<std::wstring>& options) {
  std::wstring command = L"\"" + (qmtest::BinDirectory() / L"quillmere_client.exe").wstring() + L"\" client --log \"" +
                         log.wstring() + L"\"";
  // Options are added as they are; one that contains blanks must bring its own quotes.
  for (const std::wstring& option : options) command += L" " + option;
  return command;
}

bool StandInClient::WaitForExit(DWORD timeoutMs) const { return child_.WaitForExit(timeoutMs); }

std::vector<std::string> StandInClient::LogLines() const { return ReadLines(log_); }

// Reads at least once, even with a timeout of 0, and at the deadline returns what is there.
// Waiting for 3 lines may thus give 2, so the caller has to check the count.
std::vector<std::string> StandInClient::WaitForLogLines(std::size_t count, DWORD timeoutMs) const {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    auto lines = LogLines();
    if (lines.size() >= count || GetTickCount64() >= deadline) return lines;
    Sleep(20);
  }
}

// The pipe name and the mode go unquoted into the command line, so neither may contain blanks.
RoguePipeServer::RoguePipeServer(const std::wstring& pipeName, const wchar_t* mode)
    : child_(L"\"" + (qmtest::BinDirectory() / L"rogue_pipe_server.exe").wstring() + L"\" " + pipeName + L" " + mode,
             nullptr, kReadyTimeoutMs) {}

BusyPipe::BusyPipe(const std::wstring& pipeName)
    : server_(qmstandin::CommandPipeServer::Options{pipeName, 1, 1, true}) {
  // The server exists before this open because members are built ahead of the constructor body.
  // The holder stays connected and writes nothing, which keeps the pipe taken.
  holder_ = CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

BusyPipe::~BusyPipe() {
  if (holder_ != INVALID_HANDLE_VALUE) CloseHandle(holder_);
}

// Lets go of the pipe and waits for the server to be ready again; false means it was not within
// the time allowed. Resetting holder_ keeps the destructor from closing the handle twice.
bool BusyPipe::Free() {
  CloseHandle(holder_);
  holder_ = INVALID_HANDLE_VALUE;
  return server_.WaitUntilReady(kReadyTimeoutMs);
}

}  // namespace qmtest::client
