#include "prefix.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>

namespace qmtest::package {

namespace {

using qm::UniqueFileHandle;
using qm::UniqueHandle;
using qm::UniqueKey;

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr wchar_t kDisplayNameValue[] = L"DisplayName";
constexpr wchar_t kDisplayVersionValue[] = L"DisplayVersion";
constexpr wchar_t kSessionInfoKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo";
constexpr wchar_t kShellProgram[] = L"\\explorer.exe";
constexpr DWORD kEndWaitMs = 5000;
constexpr DWORD kLongPathCapacity = 32768;
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kLuidTextCapacity = 17;  // two 8-digit hex words and the terminator

UniqueKey OpenKey(HKEY root, const std::wstring& path, REGSAM access, REGSAM view) {
  UniqueKey key;
  if (RegOpenKeyExW(root, path.c_str(), 0, access | view, key.put()) != ERROR_SUCCESS) key.reset();
  return key;
}

// The value's bytes through the two-call size protocol; a value that grows between the calls is
// read again.
std::optional<std::vector<BYTE>> ReadValue(HKEY key, const wchar_t* name, DWORD flags, DWORD* type) {
  for (;;) {
    DWORD size = 0;
    if (RegGetValueW(key, nullptr, name, flags, type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    const LSTATUS status = RegGetValueW(key, nullptr, name, flags, type, data.data(), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
  }
}

std::wstring TextOf(const std::vector<BYTE>& data) {
  std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

void SaveInto(HKEY key, SavedKey& saved) {
  saved.existed = true;
  DWORD subkeys = 0;
  DWORD longestSubkey = 0;
  DWORD values = 0;
  DWORD longestName = 0;
  DWORD longestData = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longestSubkey, nullptr, &values, &longestName,
                       &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
    return;
  }
  for (DWORD i = 0; i < values; ++i) {
    std::wstring name(longestName + 1, L'\0');
    std::vector<BYTE> data(longestData);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize) != ERROR_SUCCESS)
      continue;
    name.resize(nameLength);
    data.resize(dataSize);
    saved.values.push_back({std::move(name), type, std::move(data)});
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    std::wstring name(longestSubkey + 1, L'\0');
    DWORD nameLength = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
    name.resize(nameLength);
    UniqueKey subkey;
    if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, subkey.put()) != ERROR_SUCCESS) continue;
    SavedKey child;
    child.name = name;
    SaveInto(subkey.get(), child);
    saved.subkeys.push_back(std::move(child));
  }
}

bool WriteInto(HKEY key, const SavedKey& saved) {
  bool written = true;
  for (const SavedKey::Value& value : saved.values) {
    written = RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                             static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS &&
              written;
  }
  for (const SavedKey& child : saved.subkeys) {
    UniqueKey subkey;
    if (RegCreateKeyExW(key, child.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, subkey.put(), nullptr) !=
        ERROR_SUCCESS) {
      written = false;
      continue;
    }
    written = WriteInto(subkey.get(), child) && written;
  }
  return written;
}

// "1.10.0" after "1.9.0".
bool VersionBefore(const std::wstring& a, const std::wstring& b) {
  const wchar_t* left = a.c_str();
  const wchar_t* right = b.c_str();
  while (*left != L'\0' || *right != L'\0') {
    wchar_t* leftEnd = nullptr;
    wchar_t* rightEnd = nullptr;
    const unsigned long l = std::wcstoul(left, &leftEnd, 10);
    const unsigned long r = std::wcstoul(right, &rightEnd, 10);
    if (l != r) return l < r;
    left = *leftEnd == L'.' ? leftEnd + 1 : leftEnd;
    right = *rightEnd == L'.' ? rightEnd + 1 : rightEnd;
    if (left == leftEnd && right == rightEnd) break;  // neither moved: not numbers any more
  }
  return a < b;
}

}  // namespace

std::optional<std::wstring> ReadText(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
  UniqueKey key = OpenKey(root, path, KEY_QUERY_VALUE, view);
  if (!key) return std::nullopt;
  DWORD type = REG_NONE;
  std::optional<std::vector<BYTE>> data = ReadValue(key.get(), name, RRF_RT_REG_SZ, &type);
  if (!data) return std::nullopt;
  return TextOf(*data);
}

std::optional<DWORD> ReadDword(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
  UniqueKey key = OpenKey(root, path, KEY_QUERY_VALUE, view);
  if (!key) return std::nullopt;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(key.get(), nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool ValueExists(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
  UniqueKey key = OpenKey(root, path, KEY_QUERY_VALUE, view);
  return key && RegGetValueW(key.get(), nullptr, name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
  return static_cast<bool>(OpenKey(root, path, KEY_QUERY_VALUE, view));
}

bool WriteText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value, REGSAM view) {
  UniqueKey key;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, key.put(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes) ==
         ERROR_SUCCESS;
}

bool DeleteKeyTree(HKEY root, const std::wstring& path, REGSAM view) {
  // RegDeleteTreeW takes no view, so it runs below the parent opened in the right one.
  const std::size_t slash = path.rfind(L'\\');
  const std::wstring parentPath = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  const std::wstring leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
  UniqueKey parent = OpenKey(root, parentPath, KEY_READ | KEY_WRITE | DELETE, view);
  if (!parent) return !KeyExists(root, path, view);
  const LSTATUS status = RegDeleteTreeW(parent.get(), leaf.c_str());
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

SavedKey SaveKey(HKEY root, const std::wstring& path, REGSAM view) {
  SavedKey saved;
  UniqueKey key = OpenKey(root, path, KEY_READ, view);
  if (key) SaveInto(key.get(), saved);
  return saved;
}

bool RestoreKey(HKEY root, const std::wstring& path, REGSAM view, const SavedKey& saved) {
  if (!DeleteKeyTree(root, path, view)) return false;
  if (!saved.existed) return true;
  UniqueKey key;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, key.put(), nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  return WriteInto(key.get(), saved);
}

std::vector<InstalledProduct> InstalledProducts(const wchar_t* displayName) {
  std::vector<InstalledProduct> products;
  UniqueKey uninstall = OpenKey(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_READ, KEY_WOW64_64KEY);
  if (!uninstall) return products;
  DWORD subkeys = 0;
  DWORD longest = 0;
  if (RegQueryInfoKeyW(uninstall.get(), nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return products;
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    std::wstring code(longest + 1, L'\0');
    DWORD length = static_cast<DWORD>(code.size());
    if (RegEnumKeyExW(uninstall.get(), i, code.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      continue;
    code.resize(length);
    const std::wstring path = std::wstring(kUninstallKey) + L"\\" + code;
    const std::optional<std::wstring> name = ReadText(HKEY_LOCAL_MACHINE, path, kDisplayNameValue, KEY_WOW64_64KEY);
    const std::optional<std::wstring> version =
        ReadText(HKEY_LOCAL_MACHINE, path, kDisplayVersionValue, KEY_WOW64_64KEY);
    if (name && *name == displayName && version && !version->empty()) products.push_back({code, *version});
  }
  std::sort(products.begin(), products.end(),
            [](const InstalledProduct& a, const InstalledProduct& b) { return VersionBefore(a.version, b.version); });
  return products;
}

std::optional<std::wstring> SessionInfoKey() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::nullopt;
  TOKEN_STATISTICS statistics{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenStatistics, &statistics, sizeof statistics, &size)) return std::nullopt;
  wchar_t luid[kLuidTextCapacity];
  std::swprintf(luid, kLuidTextCapacity, L"%08lx%08lx",
                static_cast<unsigned long>(statistics.AuthenticationId.HighPart),
                static_cast<unsigned long>(statistics.AuthenticationId.LowPart));
  return std::wstring(kSessionInfoKey) + L"\\" + luid;
}

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  // The stand-ins keep their logs open for appending: share everything.
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string content;
  std::string chunk(kReadChunk, '\0');
  DWORD got = 0;
  while (ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0) {
    content.append(chunk.data(), got);
  }
  return content;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring ParentFolder(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring WindowsDirectory() {
  wchar_t directory[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryW(directory, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(directory, length);
}

std::wstring SystemDirectory() {
  wchar_t directory[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(directory, length);
}

std::wstring OwnProgramPath() {
  std::wstring path(kLongPathCapacity, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kLongPathCapacity);
  path.resize(length < kLongPathCapacity ? length : 0);
  return path;
}

std::wstring QuoteArgument(const std::wstring& argument) {
  return argument.find(L' ') == std::wstring::npos && !argument.empty() ? argument : L"\"" + argument + L"\"";
}

std::optional<ChildProcess> StartProcess(const std::wstring& application, const std::wstring& arguments,
                                         const std::wstring& folder) {
  std::wstring commandLine = L"\"" + application + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Nothing is inherited: a process that outlives msiexec must not hold this program's output.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &started)) {
    return std::nullopt;
  }
  UniqueHandle thread(started.hThread);
  ChildProcess child;
  child.handle.reset(started.hProcess);
  child.id = started.dwProcessId;
  return child;
}

bool IsRunning(const ChildProcess& process) {
  return process.handle && WaitForSingleObject(process.handle.get(), 0) == WAIT_TIMEOUT;
}

std::vector<DWORD> ShellProcessIds() {
  std::vector<DWORD> ids;
  const std::wstring shell = WindowsDirectory() + kShellProgram;
  UniqueFileHandle processes(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!processes) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(processes.get(), &entry); more; more = Process32NextW(processes.get(), &entry)) {
    UniqueFileHandle modules(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, entry.th32ProcessID));
    if (!modules) continue;
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    if (Module32FirstW(modules.get(), &module) && _wcsicmp(module.szExePath, shell.c_str()) == 0) {
      ids.push_back(entry.th32ProcessID);
    }
  }
  return ids;
}

bool EndShell(DWORD id) {
  const std::vector<DWORD> shells = ShellProcessIds();
  if (std::find(shells.begin(), shells.end(), id) == shells.end()) return false;
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!process || !TerminateProcess(process.get(), 0)) return false;
  return WaitForSingleObject(process.get(), kEndWaitMs) == WAIT_OBJECT_0;
}

}  // namespace qmtest::package
