// What the client stand-in serves and records, shared by the stand-in that writes the records and
// by the package lifecycle run that reads them back: the pipe and mutex names, the two 13-byte
// command messages, and the log's records (UTF-8, one a line):
//   ready pid=<pid>
//   received pipe=<full pipe name> bytes=<hex bytes, e.g. 0C 00 00 00 20 4E 00 00 00 00 00 00 00>
//   mutex released
//   exit
//   launch args=<arguments after the program name> show=<wShowWindow or -> cmdline=<command line>
//   error <what could not be set up>
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qmstandin {

inline constexpr wchar_t kClientMutexName[] = L"Local\\QuillmereClient";
inline constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\QMSRV";
inline constexpr wchar_t kAgentPipe[] = L"\\\\.\\pipe\\QMSRVQuillmereAgent";
inline constexpr wchar_t kRestoreAgentPipe[] = L"\\\\.\\pipe\\QMSRVQuillmereRestoreAgent";
// Where a launched client records its launch unless told otherwise: next to the program.
inline constexpr wchar_t kLaunchLogName[] = L"quillmere_client.log";

// The messages on the wire: Lead 12 (4 bytes), the command code (8 bytes), Trail 0, little-endian.
inline constexpr std::size_t kCommandSize = 13;
using CommandBytes = std::array<std::uint8_t, kCommandSize>;
inline constexpr CommandBytes kStopCommandBytes = {0x0C, 0, 0, 0, 0x20, 0x4E, 0, 0, 0, 0, 0, 0, 0};   // 20000
inline constexpr CommandBytes kStartCommandBytes = {0x0C, 0, 0, 0, 0x6C, 0x4E, 0, 0, 0, 0, 0, 0, 0};  // 20076

inline bool IsCommand(const std::vector<std::uint8_t>& bytes, const CommandBytes& command) {
  return bytes.size() == command.size() && std::equal(bytes.begin(), bytes.end(), command.begin());
}

inline constexpr char kReadyRecord[] = "ready pid=";
inline constexpr char kReceivedRecord[] = "received pipe=";
inline constexpr char kBytesField[] = " bytes=";
inline constexpr char kMutexReleasedRecord[] = "mutex released";
inline constexpr char kExitRecord[] = "exit";
inline constexpr char kLaunchRecord[] = "launch args=";
inline constexpr char kShowField[] = " show=";
inline constexpr char kCommandLineField[] = " cmdline=";
inline constexpr char kErrorRecord[] = "error ";

// "0C 00 00 00 ..."
inline std::string HexText(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

inline std::string ReadyRecord(unsigned long pid) { return kReadyRecord + std::to_string(pid); }

inline std::string ReceivedRecord(const std::string& pipeUtf8, const std::vector<std::uint8_t>& bytes) {
  return kReceivedRecord + pipeUtf8 + kBytesField + HexText(bytes.data(), bytes.size());
}

inline std::string LaunchRecord(const std::string& argsUtf8, const std::string& show,
                                const std::string& commandLineUtf8) {
  return kLaunchRecord + argsUtf8 + kShowField + show + kCommandLineField + commandLineUtf8;
}

enum class ClientEvent { kReady, kReceived, kMutexReleased, kExit, kLaunch, kError, kUnknown };

// One record read back; the text fields are UTF-8 as written.
struct ClientRecord {
  ClientEvent event = ClientEvent::kUnknown;
  unsigned long pid = 0;            // ready
  std::string pipe;                 // received
  std::vector<std::uint8_t> bytes;  // received
  std::string args;                 // launch
  std::string show;                 // launch: the wShowWindow number, or "-"
  std::string commandLine;          // launch
  std::string line;                 // the whole record
};

inline bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

inline std::vector<std::uint8_t> ParseHexText(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  const char* next = text.c_str();
  for (char* end = nullptr;; next = end) {
    const unsigned long value = std::strtoul(next, &end, 16);
    if (end == next) break;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

inline ClientRecord ParseClientRecord(const std::string& line) {
  ClientRecord record;
  record.line = line;
  const std::size_t readyLength = std::char_traits<char>::length(kReadyRecord);
  const std::size_t receivedLength = std::char_traits<char>::length(kReceivedRecord);
  const std::size_t launchLength = std::char_traits<char>::length(kLaunchRecord);
  if (StartsWith(line, kReadyRecord)) {
    record.event = ClientEvent::kReady;
    record.pid = std::strtoul(line.c_str() + readyLength, nullptr, 10);
  } else if (StartsWith(line, kReceivedRecord)) {
    // The pipe name never holds " bytes=": it is the last field that can.
    const std::size_t bytes = line.rfind(kBytesField);
    if (bytes == std::string::npos || bytes < receivedLength) return record;
    record.event = ClientEvent::kReceived;
    record.pipe = line.substr(receivedLength, bytes - receivedLength);
    record.bytes = ParseHexText(line.substr(bytes + std::char_traits<char>::length(kBytesField)));
  } else if (line == kMutexReleasedRecord) {
    record.event = ClientEvent::kMutexReleased;
  } else if (line == kExitRecord) {
    record.event = ClientEvent::kExit;
  } else if (StartsWith(line, kLaunchRecord)) {
    // The command line comes last and may hold anything; the show field is a number or "-".
    const std::size_t commandLine = line.find(kCommandLineField, launchLength);
    const std::size_t show = commandLine == std::string::npos ? std::string::npos : line.rfind(kShowField, commandLine);
    if (show == std::string::npos || show < launchLength) return record;
    record.event = ClientEvent::kLaunch;
    record.args = line.substr(launchLength, show - launchLength);
    const std::size_t showStart = show + std::char_traits<char>::length(kShowField);
    record.show = line.substr(showStart, commandLine - showStart);
    record.commandLine = line.substr(commandLine + std::char_traits<char>::length(kCommandLineField));
  } else if (StartsWith(line, kErrorRecord)) {
    record.event = ClientEvent::kError;
  }
  return record;
}

}  // namespace qmstandin
