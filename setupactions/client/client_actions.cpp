#include "client/client_actions.h"

#include <windows.h>
#include <shellapi.h>

#include <iterator>

#include "client/client_command.h"
#include "client/registry_text.h"
#include "platform/caller_session.h"
#include "platform/full_path.h"
#include "platform/platform_constants.h"
#include "heap_owners.h"
#include "text.h"
#include "win_owners.h"

namespace qm::client {

namespace {

// Held by the running client; only ever opened here, never created.
constexpr wchar_t kClientMutexName[] = L"Local\\QuillmereClient";
constexpr DWORD kClientMutexAccess = SYNCHRONIZE;

constexpr wchar_t kAgentEndpoint[] = L"QuillmereAgent";
constexpr wchar_t kRestoreAgentEndpoint[] = L"QuillmereRestoreAgent";
constexpr DWORD kClientExitWaitMs = 60000;
constexpr DWORD kRestoreAgentPauseMs = 2000;

// Below the user product key: "Software\Quillmere" "\Users\" <user name>.
constexpr wchar_t kUsersSubkeyPrefix[] = L"\\Users\\";
constexpr wchar_t kLastUsedUserNameValue[] = L"LastUsedUserName";
constexpr wchar_t kCacheNameValue[] = L"CacheName";
constexpr wchar_t kExePathValue[] = L"ExePath";

constexpr wchar_t kLaunchVerb[] = L"open";
constexpr wchar_t kLaunchParameters[] = L"/upgrade";

UniqueHandle OpenClientMutex() noexcept {
  return UniqueHandle{::OpenMutexW(kClientMutexAccess, platform::kNoInheritance, kClientMutexName)};
}

// A send to one of the fixed endpoints, with a message of its own.
std::int32_t SendToEndpoint(const ClientCommand& message, const wchar_t* endpoint) noexcept {
  PipeName pipeName;
  if (!ComposePipeName(endpoint, pipeName)) return 0;
  return SendClientCommand(message, pipeName.text);
}

// A user name that is empty or holds a backslash would name the Users key itself or a key
// further down, not the user's own subkey: such a name counts as absent.
bool NamesOneSubkey(const wchar_t* userName) noexcept {
  return userName[0] != L'\0' && !text::Contains(userName, L'\\');
}

// "Software\Quillmere\Users\" and the name, in storage of exactly that many characters plus one.
HeapArray<wchar_t> BuildUserKeyPath(const wchar_t* userName) noexcept {
  constexpr std::size_t productKeyLength = std::size(platform::kUserProductKey) - 1;
  constexpr std::size_t usersLength = std::size(kUsersSubkeyPrefix) - 1;
  constexpr std::size_t prefixLength = productKeyLength + usersLength;
  const std::size_t nameLength = text::Length(userName);
  auto path = HeapArray<wchar_t>::Allocate(prefixLength + nameLength + 1);
  if (!path) return path;
  text::CopyUnits(path.get(), platform::kUserProductKey, productKeyLength);
  text::CopyUnits(path.get() + productKeyLength, kUsersSubkeyPrefix, usersLength);
  text::CopyUnits(path.get() + prefixLength, userName, nameLength + 1);
  return path;
}

// The last-used user's CacheName, or empty. The user key, the path and the product key go
// in this order, which the nesting of the owners gives.
HeapArray<wchar_t> ReadLastUsersCacheName() noexcept {
  UniqueKey productKey;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, platform::kUserProductKey, platform::kRegistryOpenOptions, kProductKeyAccess,
                      productKey.put()) != ERROR_SUCCESS) {
    return {};
  }
  HeapArray<wchar_t> userName = ReadRegistryText(productKey.get(), kLastUsedUserNameValue);
  if (!userName || !NamesOneSubkey(userName.get())) return {};
  HeapArray<wchar_t> userKeyPath = BuildUserKeyPath(userName.get());
  if (!userKeyPath) return {};
  UniqueKey userKey;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, userKeyPath.get(), platform::kRegistryOpenOptions, kProductKeyAccess,
                      userKey.put()) != ERROR_SUCCESS) {
    return {};
  }
  return ReadRegistryText(userKey.get(), kCacheNameValue);
}

void SignalRunningClient() noexcept {
  const ClientCommand message = StartCommand();
  HeapArray<wchar_t> cacheName = ReadLastUsersCacheName();
  if (!cacheName) return;
  PipeName pipeName;
  if (!ComposePipeName(cacheName.get(), pipeName)) return;  // not a plain endpoint: nothing is sent
  (void)SendClientCommand(message, pipeName.text);
}

void LaunchClientProgram() noexcept {
  UniqueKey machineKey;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::kMachineProductKey, platform::kRegistryOpenOptions,
                      kProductKeyAccess, machineKey.put()) != ERROR_SUCCESS) {
    return;
  }
  HeapArray<wchar_t> exePath = ReadRegistryText(machineKey.get(), kExePathValue);
  // Only a fully qualified path names one program: ShellExecuteW would look for any other name
  // (the empty one included) in the current directory and along PATH.
  if (!exePath || !platform::IsFullyQualifiedPath(exePath.get())) return;
  (void)::ShellExecuteW(nullptr, kLaunchVerb, exePath.get(), kLaunchParameters, nullptr, SW_SHOWNORMAL);
}

}  // namespace

void StopClient() noexcept {
  // No user's client runs in session 0 (a management agent installing as LocalSystem), and there
  // "Local\" is the global namespace, where any logged-on user can create a mutex of the client's
  // name and hold the installer for the whole wait. There, and when the session cannot be read,
  // no client mutex is opened: no agent stop, no wait. The restore agent is stopped in any case.
  DWORD session = 0;
  if (platform::CallerUserSession(&session)) {
    UniqueHandle client = OpenClientMutex();
    if (client && SendToEndpoint(StopCommand(), kAgentEndpoint) == 1) {
      // Released, abandoned or timed out: all one to the stop. A wait that got the mutex owns it,
      // and closing the handle would not give it back until this thread ends.
      const DWORD waited = ::WaitForSingleObject(client.get(), kClientExitWaitMs);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) (void)::ReleaseMutex(client.get());
    }
  }
  if (SendToEndpoint(StopCommand(), kRestoreAgentEndpoint) == 1) ::Sleep(kRestoreAgentPauseMs);
}

void StartClient() noexcept {
  // The client and its "Local\" mutex belong to a user's session. In session 0 (a management
  // agent installing as LocalSystem) no user's client runs (a mutex of its name there is not the
  // client's), and a launch would start the client there, invisible and with the wrong user's
  // registry: nothing is done.
  DWORD session = 0;
  if (!platform::CallerUserSession(&session)) return;
  bool clientRuns;
  {
    UniqueHandle client = OpenClientMutex();
    clientRuns = static_cast<bool>(client);
  }
  if (clientRuns) {
    SignalRunningClient();
  } else {
    LaunchClientProgram();
  }
}

}  // namespace qm::client
