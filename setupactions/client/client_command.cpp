#include "client/client_command.h"

#include <cwchar>
#include <iterator>

#include "win_owners.h"

namespace qm::client {

namespace {

constexpr std::uint32_t kCommandLead = 12;  // the width of Lead and Code together
constexpr std::uint8_t kCommandTrail = 0;

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\QMSRV";

constexpr DWORD kPipeAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kPipeShareMode = 0;
// Identification only: the server may learn who writes but can never act as the installer.
constexpr DWORD kPipeOpenFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr DWORD kBusyWaitMs = 1000;
constexpr int kFailedWaitLimit = 11;
constexpr DWORD kMessageReadMode = PIPE_READMODE_MESSAGE;

HANDLE OpenPipe(const wchar_t* pipeName) noexcept {
  return ::CreateFileW(pipeName, kPipeAccess, kPipeShareMode, nullptr, OPEN_EXISTING, kPipeOpenFlags, nullptr);
}

}  // namespace

ClientCommand MakeClientCommand(std::uint64_t code) noexcept {
  return ClientCommand{kCommandLead, code, kCommandTrail};
}

bool IsPlainEndpointName(const wchar_t* endpoint) noexcept {
  if (endpoint == nullptr || endpoint[0] == L'\0') return false;
  return std::wcspbrk(endpoint, L"\\/:") == nullptr;
}

bool ComposePipeName(const wchar_t* endpoint, PipeName& name) noexcept {
  if (!IsPlainEndpointName(endpoint)) return false;
  constexpr std::size_t prefixLength = std::size(kPipePrefix) - 1;
  const std::size_t endpointLength = std::wcslen(endpoint);
  if (prefixLength + endpointLength >= kPipeNameCapacity) return false;
  std::wmemcpy(name.text, kPipePrefix, prefixLength);
  std::wmemcpy(name.text + prefixLength, endpoint, endpointLength);
  name.text[prefixLength + endpointLength] = L'\0';
  return true;
}

std::int32_t SendClientCommand(const ClientCommand& message, const wchar_t* pipeName) noexcept {
  int failedWaits = 0;  // a wait that succeeds is not counted
  UniqueFileHandle pipe{OpenPipe(pipeName)};
  while (!pipe) {
    // ERROR_FILE_NOT_FOUND (nobody serves the name) and every other error end the send at once.
    if (::GetLastError() != ERROR_PIPE_BUSY) return 0;
    if (!::WaitNamedPipeW(pipeName, kBusyWaitMs) && ++failedWaits == kFailedWaitLimit) return 0;
    pipe.reset(OpenPipe(pipeName));
  }

  DWORD mode = kMessageReadMode;
  (void)::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);  // a byte-mode server still reads
  DWORD written = 0;
  // One synchronous write; a short or failed one is not repeated and not reported.
  (void)::WriteFile(pipe.get(), &message, sizeof message, &written, nullptr);
  pipe.reset();
  return 1;
}

}  // namespace qm::client
