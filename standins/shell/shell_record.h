// The shell stand-in's log records, shared by the stand-in that writes them and by the package
// lifecycle run that reads them back. UTF-8, one event a line, written at once:
//   <pid> <ms since start> start <command line>
//   <pid> <ms> thread <index> <thread id>          index 0 is the main thread, then creation order
//   <pid> <ms> ready
//   <pid> <ms> window <index> <class> <message> <wParam> <lParam>
//                                                  posted to a window (of that class) of thread <index>
//   <pid> <ms> thread <index> WM_QUIT <wParam> <lParam>     a thread message (no window)
//   <pid> <ms> exit <reason>                       before ending by itself
// A message is named (WM_ENDSESSION, WM_QUIT, WM_CLOSE, WM_QUERYENDSESSION) or written 0x%04x.
#pragma once

#include <cwchar>
#include <cwctype>
#include <string>

namespace qmstandin {

// Without --log the record goes to the program's own path followed by this.
inline constexpr wchar_t kShellLogSuffix[] = L".log";
// The class of the stand-in's own top-level window.
inline constexpr wchar_t kShellWindowClass[] = L"QmShellStandin";

inline constexpr wchar_t kStartEvent[] = L"start";
inline constexpr wchar_t kThreadEvent[] = L"thread";
inline constexpr wchar_t kReadyEvent[] = L"ready";
inline constexpr wchar_t kWindowEvent[] = L"window";
inline constexpr wchar_t kExitEvent[] = L"exit";

inline constexpr wchar_t kEndSessionName[] = L"WM_ENDSESSION";
inline constexpr wchar_t kQuitName[] = L"WM_QUIT";
inline constexpr wchar_t kCloseName[] = L"WM_CLOSE";
inline constexpr wchar_t kQueryEndSessionName[] = L"WM_QUERYENDSESSION";

// Why the stand-in ended by itself.
inline constexpr wchar_t kEndedOnWindowEndSession[] = L"window WM_ENDSESSION";
inline constexpr wchar_t kEndedOnWindowQuit[] = L"window WM_QUIT";
inline constexpr wchar_t kEndedOnThreadQuit[] = L"thread WM_QUIT";
inline constexpr wchar_t kEndedOnMessageFailure[] = L"GetMessageW failed";
inline constexpr wchar_t kEndedOnBadCommandLine[] = L"bad command line";
inline constexpr wchar_t kEndedOnNoSemaphore[] = L"CreateSemaphoreW failed";
inline constexpr wchar_t kEndedOnNoThread[] = L"CreateThread failed";
inline constexpr wchar_t kEndedOnNoReadyEvent[] = L"OpenEventW failed for the ready event";

enum class ShellEvent { kStart, kThread, kReady, kWindowMessage, kThreadMessage, kExit, kUnknown };

struct ShellRecord {
  unsigned long pid = 0;
  unsigned long long ms = 0;
  ShellEvent event = ShellEvent::kUnknown;
  std::wstring text;         // start: the command line; exit: the reason
  int thread = -1;           // thread, window message, thread message: the thread's index
  std::wstring windowClass;  // window message
  std::wstring message;      // window message, thread message
  std::wstring wParam;       // window message, thread message
  std::wstring lParam;       // window message, thread message
};

// The next blank-separated word of `line` from `*at` on; `*at` moves past it.
inline std::wstring NextShellWord(const std::wstring& line, std::size_t* at) {
  const std::size_t start = line.find_first_not_of(L' ', *at);
  if (start == std::wstring::npos) {
    *at = line.size();
    return {};
  }
  std::size_t end = line.find(L' ', start);
  if (end == std::wstring::npos) end = line.size();
  *at = end;
  return line.substr(start, end - start);
}

inline bool IsShellNumber(const std::wstring& word) {
  if (word.empty()) return false;
  for (wchar_t c : word) {
    if (!std::iswdigit(c)) return false;
  }
  return true;
}

inline ShellRecord ParseShellRecord(const std::wstring& line) {
  ShellRecord record;
  std::size_t at = 0;
  const std::wstring pid = NextShellWord(line, &at);
  const std::wstring ms = NextShellWord(line, &at);
  const std::wstring event = NextShellWord(line, &at);
  if (!IsShellNumber(pid) || !IsShellNumber(ms)) return record;
  record.pid = std::wcstoul(pid.c_str(), nullptr, 10);
  record.ms = std::wcstoull(ms.c_str(), nullptr, 10);
  // The rest after the one blank that follows the event word, as written.
  const std::wstring rest = at < line.size() ? line.substr(at + 1) : std::wstring();
  if (event == kStartEvent) {
    record.event = ShellEvent::kStart;
    record.text = rest;
  } else if (event == kReadyEvent) {
    record.event = ShellEvent::kReady;
  } else if (event == kExitEvent) {
    record.event = ShellEvent::kExit;
    record.text = rest;
  } else if (event == kWindowEvent) {
    record.event = ShellEvent::kWindowMessage;
    record.thread = static_cast<int>(std::wcstol(NextShellWord(line, &at).c_str(), nullptr, 10));
    record.windowClass = NextShellWord(line, &at);
    record.message = NextShellWord(line, &at);
    record.wParam = NextShellWord(line, &at);
    record.lParam = NextShellWord(line, &at);
  } else if (event == kThreadEvent) {
    record.thread = static_cast<int>(std::wcstol(NextShellWord(line, &at).c_str(), nullptr, 10));
    const std::wstring next = NextShellWord(line, &at);
    if (IsShellNumber(next)) {
      record.event = ShellEvent::kThread;
      record.text = next;
    } else {
      record.event = ShellEvent::kThreadMessage;
      record.message = next;
      record.wParam = NextShellWord(line, &at);
      record.lParam = NextShellWord(line, &at);
    }
  }
  return record;
}

}  // namespace qmstandin
