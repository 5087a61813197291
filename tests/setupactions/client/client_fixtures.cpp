#include "client_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "standin_text.h"

namespace clienttest {

const std::vector<std::uint8_t> kStopBytes(qmstandin::kStopCommandBytes.begin(), qmstandin::kStopCommandBytes.end());
const std::vector<std::uint8_t> kStartBytes(qmstandin::kStartCommandBytes.begin(), qmstandin::kStartCommandBytes.end());

void ExpectSynchronizeOnlyOpen(const ClientCalls::MutexOpen& open) {
  EXPECT_EQ(open.access, 0x00100000u);  // SYNCHRONIZE
  EXPECT_EQ(open.inherit, FALSE);
  EXPECT_EQ(open.name, kClientMutexName);
}

namespace {

namespace imp = qmtest::imp;
constexpr DWORD kObjectWaitCapMs = 10000;
constexpr DWORD kReadyTimeoutMs = 10000;
constexpr wchar_t kUsersPrefix[] = L"Software\\Quillmere\\Users\\";
const HINSTANCE kLaunchSucceeded = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));

}  // namespace

std::string ReceivedLine(const std::wstring& pipe, const std::vector<std::uint8_t>& bytes) {
  return qmstandin::ReceivedRecord(qmstandin::Utf8(pipe), bytes);
}

ClientCalls::ClientCalls(qmtest::Seam& seam) : launchResult(kLaunchSucceeded), seam_(seam) {
  seam.Answer<imp::OpenMutexW>([this](auto original, DWORD access, BOOL inherit, LPCWSTR name) {
    order.push_back("OpenMutexW");
    HANDLE result = original(access, inherit, name);
    DWORD error = GetLastError();
    mutexOpens.push_back({access, inherit, name != nullptr ? name : L"", result});
    SetLastError(error);
    return result;
  });
  seam.Answer<imp::CloseHandle>([this](auto original, HANDLE h) {
    order.push_back("CloseHandle");
    closedHandles.push_back(h);
    return original(h);
  });
  seam.Answer<imp::CreateFileW>([this](auto original, LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                       DWORD disposition, DWORD flags, HANDLE templ) {
    order.push_back("CreateFileW");
    HANDLE result;
    DWORD error;
    if (failOpenWith) {
      result = INVALID_HANDLE_VALUE;
      error = *failOpenWith;
    } else {
      result = original(name, access, share, sa, disposition, flags, templ);
      error = GetLastError();
    }
    fileOpens.push_back({name != nullptr ? name : L"", access, share, sa == nullptr, disposition, flags,
                         templ == nullptr, result, error});
    SetLastError(error);
    return result;
  });
  seam.Answer<imp::WaitNamedPipeW>([this](auto original, LPCWSTR name, DWORD timeout) {
    order.push_back("WaitNamedPipeW");
    BOOL result;
    DWORD error = ERROR_SEM_TIMEOUT;
    if (realPipeWait) {
      result = original(name, timeout);
      error = GetLastError();
    } else if (onWaitNamedPipe) {
      result = onWaitNamedPipe(name, timeout);
      error = GetLastError();
    } else {
      result = FALSE;
    }
    pipeWaits.push_back({name != nullptr ? name : L"", timeout, result});
    SetLastError(error);
    return result;
  });
  seam.Answer<imp::SetNamedPipeHandleState>(
      [this](auto original, HANDLE pipe, LPDWORD mode, LPDWORD count, LPDWORD timeout) {
        order.push_back("SetNamedPipeHandleState");
        modeChanges.push_back(
            {pipe, mode != nullptr ? std::optional<DWORD>(*mode) : std::nullopt, count == nullptr, timeout == nullptr});
        if (beforeModeChange) beforeModeChange();
        if (failModeChange) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
        }
        return original(pipe, mode, count, timeout);
      });
  seam.Answer<imp::WriteFile>(
      [this](auto original, HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
        order.push_back("WriteFile");
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        bool zeroed = true;
        if (ov != nullptr) {
          OVERLAPPED blank = {};
          blank.hEvent = ov->hEvent;
          zeroed = std::memcmp(&blank, ov, sizeof blank) == 0;
        }
        BOOL result;
        if (onWrite) {
          result = onWrite(ov);
        } else if (failWrite) {
          SetLastError(ERROR_NO_DATA);
          result = FALSE;
        } else {
          result = original(file, data, size, written, ov);
        }
        const DWORD error = GetLastError();
        writes.push_back({file, std::vector<std::uint8_t>(bytes, bytes + size), size, written == nullptr, ov,
                          ov != nullptr ? ov->hEvent : nullptr, zeroed, result, error});
        SetLastError(error);
        return result;
      });
  seam.Answer<imp::CreateEventW>(
      [this](auto original, LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
        order.push_back("CreateEventW");
        HANDLE result = original(sa, manual, initial, name);
        eventCreates.push_back({sa == nullptr, manual, initial, name == nullptr, result});
        return result;
      });
  seam.Answer<imp::CancelIoEx>([this](auto original, HANDLE file, LPOVERLAPPED ov) {
    order.push_back("CancelIoEx");
    cancels.push_back({file, ov});
    return fakeCompletion ? TRUE : original(file, ov);
  });
  seam.Answer<imp::GetOverlappedResult>([this](auto original, HANDLE file, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
    order.push_back("GetOverlappedResult");
    overlappedResults.push_back({file, ov, count == nullptr, wait});
    if (fakeCompletion) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    return original(file, ov, count, wait);
  });
  seam.Answer<imp::ProcessIdToSessionId>([this](auto original, DWORD processId, DWORD* session) {
    order.push_back("ProcessIdToSessionId");
    sessionQueries.push_back(processId);
    return onSessionOf ? onSessionOf(processId, session) : original(processId, session);
  });
  seam.Answer<imp::ReleaseMutex>([this](auto original, HANDLE mutex) {
    order.push_back("ReleaseMutex");
    mutexReleases.push_back(mutex);
    return original(mutex);
  });
  seam.Answer<imp::WaitForSingleObject>([this](auto original, HANDLE h, DWORD timeout) {
    order.push_back("WaitForSingleObject");
    std::optional<DWORD> answer = onObjectWait ? onObjectWait(h, timeout) : std::nullopt;
    DWORD result = answer ? *answer : realObjectWait ? original(h, std::min(timeout, kObjectWaitCapMs)) : WAIT_TIMEOUT;
    objectWaits.push_back({h, timeout, result});
    return result;
  });
  seam.Answer<imp::Sleep>([this](DWORD ms) {
    order.push_back("Sleep");
    sleeps.push_back(ms);
  });
  seam.Answer<imp::HeapAlloc>([this](auto original, HANDLE heap, DWORD flags, SIZE_T bytes) -> LPVOID {
    LPVOID block = allocations.size() + 1 == failAllocationNumber ? nullptr : original(heap, flags, bytes);
    if (block != nullptr && fillAllocations) std::memset(block, *fillAllocations, bytes);
    allocations.push_back({flags, bytes, block});
    return block;
  });
  seam.Answer<imp::HeapFree>([this](auto original, HANDLE heap, DWORD flags, LPVOID block) {
    order.push_back("HeapFree");
    freed.push_back(block);
    NoteRelease(block);
    return original(heap, flags, block);
  });
  seam.Answer<imp::RegOpenKeyExW>(
      [this](auto original, HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY out) {
        order.push_back("RegOpenKeyExW");
        std::wstring path = subKey != nullptr ? subKey : L"";
        SIZE_T storage = 0;
        if (path.rfind(kUsersPrefix, 0) == 0) storage = HeapSize(GetProcessHeap(), 0, subKey);
        LONG result = original(parent, subKey, options, access, out);
        keyOpens.push_back(
            {parent, path, options, access, result, result == ERROR_SUCCESS ? *out : nullptr, storage, subKey});
        return result;
      });
  seam.Answer<imp::RegQueryValueExW>(
      [this](auto original, HKEY key, LPCWSTR value, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
        order.push_back("RegQueryValueExW");
        DWORD sizeOnEntry = size != nullptr ? *size : 0xFFFFFFFF;
        LONG result = original(key, value, reserved, type, data, size);
        valueReads.push_back(
            {key, value != nullptr ? value : L"", reserved == nullptr, type == nullptr, sizeOnEntry, result});
        return result;
      });
  seam.Answer<imp::RegCloseKey>([this](auto original, HKEY key) {
    order.push_back("RegCloseKey");
    closedKeys.push_back(key);
    NoteRelease(key);
    return original(key);
  });
  seam.Answer<imp::ShellExecuteW>(
      [this](auto original, HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, INT show) {
        order.push_back("ShellExecuteW");
        launches.push_back({owner, verb != nullptr ? verb : L"<null>", file != nullptr ? file : L"<null>",
                            params != nullptr ? params : L"<null>", dir == nullptr, show});
        if (realLaunch) return original(owner, verb, file, params, dir, show);
        return launchResult;
      });
}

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

void ClientCalls::ExpectEverythingClosed(const std::string& label) const {
  EXPECT_TRUE(seam_.tally().Empty()) << label << ": left behind " << seam_.tally().Describe();
  EXPECT_TRUE(seam_.tally().StrayReleases().empty()) << label << ": " << seam_.tally().Describe();
}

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
  const DWORD bytes = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)) - dropBytes;
  result = RegSetValueExW(key, name, 0, terminated ? REG_SZ : REG_BINARY, reinterpret_cast<const BYTE*>(text.c_str()),
                          bytes);
  if (result == ERROR_SUCCESS) {
    // The fixture is only worth something if the data are stored exactly as given.
    DWORD stored = 0;
    result = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &stored);
    EXPECT_EQ(stored, bytes) << Narrow(name);
  }
  RegCloseKey(key);
  ASSERT_EQ(result, ERROR_SUCCESS) << Narrow(name);
}

void ProductRegistry::SetUser(const std::wstring& user, const std::wstring& cacheName) {
  SetText(HKEY_CURRENT_USER, L"Software\\Quillmere", L"LastUsedUserName", user);
  SetText(HKEY_CURRENT_USER, kUsersPrefix + user, L"CacheName", cacheName);
}

void ProductRegistry::Clear() {
  for (auto [root, parent] : {std::pair{HKEY_LOCAL_MACHINE, L"SOFTWARE"}, std::pair{HKEY_CURRENT_USER, L"Software"}}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, parent, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) continue;
    RegDeleteTreeW(key, L"Quillmere");
    RegCloseKey(key);
  }
}

ClientMutex::ClientMutex() : handle_(CreateMutexW(nullptr, FALSE, kClientMutexName)) {}
ClientMutex::~ClientMutex() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

StandInClient::StandInClient(const std::vector<std::wstring>& options)
    : log_(dir_.path() / L"client.log"), child_(Command(log_, options), L"--ready-event", kReadyTimeoutMs) {}

std::wstring StandInClient::Command(const std::filesystem::path& log, const std::vector<std::wstring>& options) {
  std::wstring command = L"\"" + (qmtest::BinDirectory() / L"quillmere_client.exe").wstring() + L"\" client --log \"" +
                         log.wstring() + L"\"";
  for (const std::wstring& option : options) command += L" " + option;
  return command;
}

bool StandInClient::WaitForExit(DWORD timeoutMs) const { return child_.WaitForExit(timeoutMs); }

std::vector<std::string> StandInClient::LogLines() const { return ReadLines(log_); }

std::vector<std::string> StandInClient::WaitForLogLines(std::size_t count, DWORD timeoutMs) const {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    auto lines = LogLines();
    if (lines.size() >= count || GetTickCount64() >= deadline) return lines;
    Sleep(20);
  }
}

RoguePipeServer::RoguePipeServer(const std::wstring& pipeName, const wchar_t* mode)
    : child_(L"\"" + (qmtest::BinDirectory() / L"rogue_pipe_server.exe").wstring() + L"\" " + pipeName + L" " + mode,
             nullptr, kReadyTimeoutMs) {}

BusyPipe::BusyPipe(const std::wstring& pipeName)
    : server_(qmstandin::CommandPipeServer::Options{pipeName, 1, 1, true}) {
  holder_ = CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

BusyPipe::~BusyPipe() {
  if (holder_ != INVALID_HANDLE_VALUE) CloseHandle(holder_);
}

bool BusyPipe::Free() {
  CloseHandle(holder_);
  holder_ = INVALID_HANDLE_VALUE;
  return server_.WaitUntilReady(kReadyTimeoutMs);
}

}  // namespace clienttest
