// Small helpers every test program shares: where the build put things, scratch folders, and
// loading the DLL under test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qmtest {

// The folder of the running test program; the build puts every DLL and stand-in there.
std::filesystem::path BinDirectory();

// UTF-16 text for a test message: ASCII as it is, anything else as '?'.
std::string Narrow(const std::wstring& text);

// Loads a DLL from BinDirectory(); throws when it does not load. Freed with the object.
class LoadedDll {
 public:
  explicit LoadedDll(const wchar_t* fileName);
  LoadedDll(const LoadedDll&) = delete;
  LoadedDll& operator=(const LoadedDll&) = delete;
  ~LoadedDll();
  HMODULE get() const { return module_; }
  template <typename Fn>
  Fn Export(const char* name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

// A fresh folder under the prefix's temp directory, removed with everything in it at the end.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::wstring& hint = L"qmtest");
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child program that sets a named event (made here) once it is up. The command line gets the
// event's name appended, after `eventSwitch` when one is given; ready() tells whether the event
// came before the program ended or `timeoutMs` ran out, and when not, why: CreateProcessW's
// error, or the wait's answer and the child's exit code (a test child that cannot go on ends
// with step * 0x10000 + error, standin_exit.h), which a check of ready() prints. The program is
// terminated, if it still runs, and its handles closed with the object.
class ReadyChild {
 public:
  ReadyChild(std::wstring commandLine, const wchar_t* eventSwitch, DWORD timeoutMs);
  ReadyChild(const ReadyChild&) = delete;
  ReadyChild& operator=(const ReadyChild&) = delete;
  ~ReadyChild();
  ::testing::AssertionResult ready() const;
  DWORD pid() const { return info_.dwProcessId; }
  HANDLE process() const { return info_.hProcess; }
  bool Running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  bool WaitForExit(DWORD ms) const { return WaitForSingleObject(info_.hProcess, ms) == WAIT_OBJECT_0; }
  DWORD ExitCode() const;

 private:
  PROCESS_INFORMATION info_ = {};
  bool ready_ = false;
  std::string notReady_;  // why, when not ready
};

}  // namespace qmtest
