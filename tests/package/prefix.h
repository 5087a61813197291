// What the lifecycle run does in the Wine prefix outside msiexec: registry reads and writes, the
// saved copies of keys it puts back, files, and the processes it starts or ends.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "win_owners.h"

namespace qmtest::package {

// --- registry (the view is KEY_WOW64_32KEY or KEY_WOW64_64KEY) ---
std::optional<std::wstring> ReadText(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view);
// Absent also when the value is not a REG_DWORD.
std::optional<DWORD> ReadDword(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view);
bool ValueExists(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view);
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view);
bool WriteText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value, REGSAM view);
// True when the key is gone afterwards (also when it was never there).
bool DeleteKeyTree(HKEY root, const std::wstring& path, REGSAM view);

// A key with its values and subkeys, as it was when saved.
struct SavedKey {
  struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
  };
  std::wstring name;  // of a subkey
  bool existed = false;
  std::vector<Value> values;
  std::vector<SavedKey> subkeys;
};
SavedKey SaveKey(HKEY root, const std::wstring& path, REGSAM view);
// Deletes what is there now and writes the saved key back (nothing, when it did not exist).
bool RestoreKey(HKEY root, const std::wstring& path, REGSAM view, const SavedKey& saved);

struct InstalledProduct {
  std::wstring productCode;  // the uninstall subkey's name
  std::wstring version;      // DisplayVersion
};
// Products registered under the uninstall key with this DisplayName, by version.
std::vector<InstalledProduct> InstalledProducts(const wchar_t* displayName);

// This logon session's key under the shell's SessionInfo key (below HKCU): the LUID of the
// logon session as <HighPart %08x><LowPart %08x>.
std::optional<std::wstring> SessionInfoKey();

// --- files ---
std::optional<std::string> ReadWholeFile(const std::wstring& path);
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);
bool FileExists(const std::wstring& path);
std::wstring ParentFolder(const std::wstring& path);  // without the trailing backslash
std::wstring WindowsDirectory();
std::wstring SystemDirectory();
std::wstring OwnProgramPath();

// --- processes ---
struct ChildProcess {
  qm::UniqueHandle handle;
  DWORD id = 0;
};
// The command line is the application, quoted, followed by `arguments`.
std::optional<ChildProcess> StartProcess(const std::wstring& application, const std::wstring& arguments,
                                         const std::wstring& folder);
bool IsRunning(const ChildProcess& process);
std::wstring QuoteArgument(const std::wstring& argument);  // quoted only when it holds a blank

// Every process whose executable (first module) is the Windows directory's explorer.exe.
std::vector<DWORD> ShellProcessIds();
// Terminates that process, but only when it is such a shell. True once it has ended.
bool EndShell(DWORD id);

}  // namespace qmtest::package
