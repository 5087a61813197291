#include "client/client_command.h"

#include <iterator>

#include "text.h"
#include "win_owners.h"

namespace qm::client {

namespace {

constexpr std::uint32_t kCommandLead = 12;  // the width of Lead and Code together
constexpr std::uint8_t kCommandTrail = 0;

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\QMSRV";
// What a plain endpoint name never holds: path separators and the drive or device colon.
constexpr wchar_t kEndpointSeparators[] = L"\\/:";

constexpr DWORD kPipeAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kPipeShareMode = 0;
// Identification only: the server may learn who writes but can never act as the installer.
// Overlapped, so that a server which never reads cannot hold the write, and the installer, for
// longer than kWriteLimitMs.
constexpr DWORD kPipeOpenFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED;
constexpr DWORD kBusyWaitMs = 1000;
// Eleven failed waits end the send, and so do eleven waits that reported the pipe free when the
// open after them still found it busy: a server that frees and retakes its only instance at once
// could otherwise keep the send going for ever.
constexpr int kFailedWaitLimit = 11;
constexpr int kBusyAfterFreedLimit = 11;
constexpr DWORD kMessageReadMode = PIPE_READMODE_MESSAGE;
constexpr DWORD kWriteLimitMs = 1000;
// The write's completion event: manual reset, as overlapped I/O requires, not yet signalled.
constexpr BOOL kManualReset = TRUE;
constexpr BOOL kNotSignalled = FALSE;
constexpr BOOL kWaitForCompletion = TRUE;

HANDLE OpenPipe(const wchar_t* pipeName) noexcept {
  return ::CreateFileW(pipeName, kPipeAccess, kPipeShareMode, nullptr, OPEN_EXISTING, kPipeOpenFlags, nullptr);
}

// One write of the message, given at most kWriteLimitMs. A write still pending then is cancelled
// and waited for, so that nothing touches the message once this returns. Neither the result
// nor the count is looked at; a short or failed write is not repeated.
void WriteWithinLimit(HANDLE pipe, const ClientCommand& message) noexcept {
  UniqueHandle completed{::CreateEventW(nullptr, kManualReset, kNotSignalled, nullptr)};
  if (!completed) return;  // no write can be bounded without it: none is made
  OVERLAPPED write = {};
  write.hEvent = completed.get();
  if (::WriteFile(pipe, &message, sizeof message, nullptr, &write) || ::GetLastError() != ERROR_IO_PENDING) return;
  if (::WaitForSingleObject(completed.get(), kWriteLimitMs) == WAIT_OBJECT_0) return;
  (void)::CancelIoEx(pipe, &write);  // fails only when the write has completed meanwhile
  DWORD written = 0;
  (void)::GetOverlappedResult(pipe, &write, &written, kWaitForCompletion);
}

}  // namespace

ClientCommand MakeClientCommand(std::uint64_t code) noexcept {
  return ClientCommand{kCommandLead, code, kCommandTrail};
}

bool IsPlainEndpointName(const wchar_t* endpoint) noexcept {
  if (endpoint == nullptr || endpoint[0] == L'\0') return false;
  return !text::ContainsAnyOf(endpoint, kEndpointSeparators);
}

bool ComposePipeName(const wchar_t* endpoint, PipeName& name) noexcept {
  if (!IsPlainEndpointName(endpoint)) return false;
  constexpr std::size_t prefixLength = std::size(kPipePrefix) - 1;
  const std::size_t endpointLength = text::Length(endpoint);
  if (prefixLength + endpointLength >= kPipeNameCapacity) return false;
  text::CopyUnits(name.text, kPipePrefix, prefixLength);
  text::CopyUnits(name.text + prefixLength, endpoint, endpointLength);
  name.text[prefixLength + endpointLength] = L'\0';
  return true;
}

std::int32_t SendClientCommand(const ClientCommand& message, const wchar_t* pipeName) noexcept {
  int failedWaits = 0;  // a wait that succeeds is not counted here
  int busyAfterFreed = 0;
  bool waitReportedFree = false;
  UniqueFileHandle pipe{OpenPipe(pipeName)};
  while (!pipe) {
    // ERROR_FILE_NOT_FOUND (nobody serves the name) and every other error end the send at once.
    if (::GetLastError() != ERROR_PIPE_BUSY) return 0;
    if (waitReportedFree && ++busyAfterFreed == kBusyAfterFreedLimit) return 0;
    waitReportedFree = ::WaitNamedPipeW(pipeName, kBusyWaitMs) != FALSE;
    if (!waitReportedFree && ++failedWaits == kFailedWaitLimit) return 0;
    pipe.reset(OpenPipe(pipeName));
  }

  DWORD mode = kMessageReadMode;
  (void)::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);  // a byte-mode server still reads
  WriteWithinLimit(pipe.get(), message);
  pipe.reset();
  return 1;
}

}  // namespace qm::client
