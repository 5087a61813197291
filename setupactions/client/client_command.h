// The command message that the client and its agents take on their named pipes, and the send.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qm::client {

// 13 bytes on the wire, no fill: Lead (always 12), Code, Trail (always 0), little-endian.
#pragma pack(push, 1)
struct ClientCommand {
  std::uint32_t Lead;
  std::uint64_t Code;
  std::uint8_t Trail;
};
#pragma pack(pop)
static_assert(sizeof(ClientCommand) == 13, "the servers read exactly 13 bytes");
static_assert(offsetof(ClientCommand, Lead) == 0);
static_assert(offsetof(ClientCommand, Code) == 4);
static_assert(offsetof(ClientCommand, Trail) == 12);

inline constexpr std::uint64_t kStopCommandCode = 20000;
inline constexpr std::uint64_t kStartCommandCode = 20076;

// A fresh message with the given command code.
ClientCommand MakeClientCommand(std::uint64_t code) noexcept;

// The two messages, each built fresh for the send that uses it.
inline ClientCommand StopCommand() noexcept { return MakeClientCommand(kStopCommandCode); }
inline ClientCommand StartCommand() noexcept { return MakeClientCommand(kStartCommandCode); }

// Capacity for a full pipe name, terminator included: the 14-character prefix plus the longest
// endpoint that a 260-byte registry read can yield (129 characters) fits with room to spare.
inline constexpr std::size_t kPipeNameCapacity = 264;

struct PipeName {
  wchar_t text[kPipeNameCapacity];
};

// True for a name that can only denote one pipe right below "\\.\pipe\QMSRV": not empty and
// without path separators or a drive/device colon. ".." alone passes: appended to the prefix it
// is just part of one pipe name and cannot climb out of the pipe namespace.
bool IsPlainEndpointName(const wchar_t* endpoint) noexcept;

// "\\.\pipe\QMSRV" followed by the endpoint. False (and nothing to send to) for an endpoint that
// is not plain or does not fit.
bool ComposePipeName(const wchar_t* endpoint, PipeName& name) noexcept;

// Opens the pipe (waiting out a busy server up to eleven times), writes the message once, giving
// the write at most a second, and closes it. 1 once the message was handed to the write, 0 when
// no pipe could be opened.
std::int32_t SendClientCommand(const ClientCommand& message, const wchar_t* pipeName) noexcept;

}  // namespace qm::client
