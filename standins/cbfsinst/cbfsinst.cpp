// Stand-in for the driver vendor's installer library cbfsinst.dll. Test and demo only; never
// shipped. It installs no driver: it answers the two entry points that setupactions calls from
// a small text file, records installs in that file and logs every call.
//
// setupactions loads and frees the library on every call, so nothing is kept in the process:
// configuration and state live in "cbfsinst.ini" in the folder the DLL was loaded from (the
// install folder's Bin), read on every call and rewritten by a successful install.
//
// cbfsinst.ini: one `key=value` per line, '#' or ';' starts a comment line. Numbers are
// decimal or 0x-hex (C rules). A missing file or key takes the default shown.
//
//   moduleN.installed=0      installed flag reported for module N (1: 0x00000001, 2: 0x00010000)
//   moduleN.high=0           version high word reported when installed
//   moduleN.low=0            version low word reported when installed
//   moduleN.status=1         what GetModuleStatusW returns for module N; 0 makes the query fail
//   moduleN.versions=1       0: report the installed flag but leave the version words unwritten
//   install.status=1         what InstallW returns; 0 makes it fail, any nonzero value is passed back
//   install.result=0         the result word InstallW writes on success (bit 0: reboot needed)
//   install.record=1         0: a successful install does not record anything
//   install.requirepackage=0 1: InstallW fails when no file exists at the package path
//   install.moduleN.high     the version a successful install records for module N
//   install.moduleN.low        (defaults: module 1 3.2.120.0, module 2 3.2.118.0, both current)
//   install.count=0          state: the number of successful installs
//   scribble=0               1: a failing call writes misleading values into its out values
//                            (installed 1, versions 0xFFFFFFFF, result word 0xFFFFFFFF) to show
//                            that the caller does not read them; by default it leaves them unwritten
//   log=1                    0: write no call log
//
// A successful install of a module set that contains a module's bit (0x00000001, 0x00010000)
// sets moduleN.installed=1 and moduleN.high/low from install.moduleN.*, and adds 1 to
// install.count, so that a later probe finds the driver current.
//
// cbfsinst.log (same folder): one UTF-8 line per call, fields separated by tabs:
//   GetModuleStatusW<TAB>dll=<path of this DLL><TAB>product=<text><TAB>module=0x00000001<TAB>return=1
//       <TAB>installed=1<TAB>high=0x00030002<TAB>low=0x0077012C
//   InstallW<TAB>dll=<path><TAB>package=<text><TAB>product=<text><TAB>pnp=0<TAB>modules=0x00030001
//       <TAB>return=1<TAB>result=0x00000000
// Fields after return= show what was written through the out pointers ("-" for nothing).
// cbfsinst_format.h holds the file names, module identifiers, keys and the record layout.
//
// Built three times from this source: cbfsinst.dll with both entry points, and with
// QM_CBFSINST_NO_STATUS / QM_CBFSINST_NO_INSTALL as cbfsinst_nostatus.dll and
// cbfsinst_noinstall.dll, each lacking one entry point; tests copy one in as Bin\cbfsinst.dll.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "cbfsinst_format.h"

namespace {

using qmstandin::CallField;
using qmstandin::Hex32;
using qmstandin::kConfigName;
using qmstandin::kDefaultInstalledHigh;
using qmstandin::kDefaultInstalledLow;
using qmstandin::kLogName;
using qmstandin::kModuleBits;
using qmstandin::kModuleCount;
using qmstandin::kNotWritten;
using qmstandin::ModuleKey;
using qmstandin::ParseSetting;
using qmstandin::Utf8;

constexpr DWORD kScribble = 0xFFFFFFFF;

std::wstring OwnPath() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&OwnPath), &self)) {
    return L"";
  }
  std::vector<wchar_t> buffer(32768);
  const DWORD length = GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::wstring(buffer.data(), length);
}

std::wstring SiblingPath(const wchar_t* name) {
  std::wstring path = OwnPath();
  const size_t slash = path.find_last_of(L"\\/");
  path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return path + name;
}

std::string ReadWholeFile(const std::wstring& path) {
  std::string content;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return content;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) content.append(chunk, got);
  CloseHandle(file);
  return content;
}

void WriteWholeFile(const std::wstring& path, const std::string& content, bool append) {
  HANDLE file = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

// The configuration file: its lines kept in order so that a rewrite changes only the state.
class Config {
 public:
  Config() : path_(SiblingPath(kConfigName)) {
    const std::string content = ReadWholeFile(path_);
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      lines_.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    std::string key;
    std::string value;
    for (const std::string& line : lines_) {
      if (ParseSetting(line, &key, &value)) values_[key] = value;
    }
  }

  unsigned long Number(const std::string& key, unsigned long fallback) const {
    auto found = values_.find(key);
    if (found == values_.end() || found->second.empty()) return fallback;
    return std::strtoul(found->second.c_str(), nullptr, 0);
  }

  void Set(const std::string& key, unsigned long value) {
    const std::string text = Hex32(value);
    values_[key] = text;
    std::string lineKey;
    std::string lineValue;
    for (std::string& line : lines_) {
      if (ParseSetting(line, &lineKey, &lineValue) && lineKey == key) {
        line = key + "=" + text;
        return;
      }
    }
    lines_.push_back(key + "=" + text);
  }

  void Save() const {
    std::string content;
    for (const std::string& line : lines_) content += line + "\n";
    WriteWholeFile(path_, content, false);
  }

 private:
  std::wstring path_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> values_;
};

std::string Text(const wchar_t* text) { return text == nullptr ? "(null)" : Utf8(text); }

void Log(const Config& config, const std::string& line) {
  if (config.Number("log", 1) == 0) return;
  WriteWholeFile(SiblingPath(kLogName), line + "\n", true);
}

#ifndef QM_CBFSINST_NO_STATUS
// 1-based index of a module identifier, 0 for one this library does not know.
int ModuleIndex(DWORD module) {
  for (int i = 0; i < kModuleCount; ++i) {
    if (kModuleBits[i] == module) return i + 1;
  }
  return 0;
}
#endif

}  // namespace

extern "C" {

#ifndef QM_CBFSINST_NO_STATUS
__declspec(dllexport) BOOL WINAPI
    GetModuleStatusW(const wchar_t* product, DWORD module, BOOL* installed, DWORD* versionHigh, DWORD* versionLow) {
  const Config config;
  const int index = ModuleIndex(module);
  const BOOL result = index == 0 ? FALSE : static_cast<BOOL>(config.Number(ModuleKey(index, "status"), 1));
  std::string line = qmstandin::kStatusEntryPoint + CallField(qmstandin::kDllField, Utf8(OwnPath())) +
                     CallField(qmstandin::kProductField, Text(product)) +
                     CallField(qmstandin::kModuleField, Hex32(module)) +
                     CallField(qmstandin::kReturnField, std::to_string(result));
  if (result == FALSE) {
    if (config.Number("scribble", 0) != 0) {
      *installed = TRUE;
      *versionHigh = kScribble;
      *versionLow = kScribble;
      line += CallField(qmstandin::kInstalledField, "1") + CallField(qmstandin::kHighField, Hex32(kScribble)) +
              CallField(qmstandin::kLowField, Hex32(kScribble));
    } else {
      line += CallField(qmstandin::kInstalledField, kNotWritten) + CallField(qmstandin::kHighField, kNotWritten) +
              CallField(qmstandin::kLowField, kNotWritten);
    }
  } else {
    const unsigned long isInstalled = config.Number(ModuleKey(index, qmstandin::kInstalledLeaf), 0);
    *installed = isInstalled != 0 ? TRUE : FALSE;
    line += CallField(qmstandin::kInstalledField, isInstalled != 0 ? "1" : "0");
    if (config.Number(ModuleKey(index, "versions"), 1) != 0) {
      *versionHigh = static_cast<DWORD>(config.Number(ModuleKey(index, qmstandin::kHighLeaf), 0));
      *versionLow = static_cast<DWORD>(config.Number(ModuleKey(index, qmstandin::kLowLeaf), 0));
      line +=
          CallField(qmstandin::kHighField, Hex32(*versionHigh)) + CallField(qmstandin::kLowField, Hex32(*versionLow));
    } else {
      line += CallField(qmstandin::kHighField, kNotWritten) + CallField(qmstandin::kLowField, kNotWritten);
    }
  }
  Log(config, line);
  return result;
}
#endif

#ifndef QM_CBFSINST_NO_INSTALL
__declspec(dllexport) BOOL WINAPI
    InstallW(const wchar_t* packagePath, const wchar_t* product, DWORD plugAndPlay, DWORD modules, DWORD* resultWord) {
  Config config;
  BOOL result = static_cast<BOOL>(config.Number("install.status", 1));
  if (result != FALSE && config.Number("install.requirepackage", 0) != 0 &&
      GetFileAttributesW(packagePath) == INVALID_FILE_ATTRIBUTES) {
    result = FALSE;
  }
  std::string line =
      qmstandin::kInstallEntryPoint + CallField(qmstandin::kDllField, Utf8(OwnPath())) +
      CallField(qmstandin::kPackageField, Text(packagePath)) + CallField(qmstandin::kProductField, Text(product)) +
      CallField(qmstandin::kPlugAndPlayField, std::to_string(plugAndPlay)) +
      CallField(qmstandin::kModulesField, Hex32(modules)) + CallField(qmstandin::kReturnField, std::to_string(result));
  if (result == FALSE) {
    if (config.Number("scribble", 0) != 0) {
      *resultWord = kScribble;
      line += CallField(qmstandin::kResultField, Hex32(kScribble));
    } else {
      line += CallField(qmstandin::kResultField, kNotWritten);
    }
  } else {
    *resultWord = static_cast<DWORD>(config.Number(qmstandin::kInstallResultKey, 0));
    line += CallField(qmstandin::kResultField, Hex32(*resultWord));
    if (config.Number("install.record", 1) != 0) {
      for (int i = 0; i < kModuleCount; ++i) {
        if ((modules & kModuleBits[i]) == 0) continue;
        const int index = i + 1;
        const std::string installed = "install." + ModuleKey(index, "");
        config.Set(ModuleKey(index, qmstandin::kInstalledLeaf), qmstandin::kInstalledFlag);
        config.Set(ModuleKey(index, qmstandin::kHighLeaf),
                   config.Number(installed + qmstandin::kHighLeaf, kDefaultInstalledHigh[i]));
        config.Set(ModuleKey(index, qmstandin::kLowLeaf),
                   config.Number(installed + qmstandin::kLowLeaf, kDefaultInstalledLow[i]));
      }
      config.Set(qmstandin::kInstallCountKey, config.Number(qmstandin::kInstallCountKey, 0) + 1);
      config.Save();
    }
  }
  Log(config, line);
  return result;
}
#endif

}  // extern "C"
