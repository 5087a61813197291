// The text formats of the vendor-library stand-in, shared by the stand-in that writes them and
// the tests that read them back: cbfsinst.ini lines (`key=value`, '#' or ';' starts a comment),
// the module identifiers and what a successful install records, and the call log's records
// (UTF-8, one call a line, fields separated by tabs; see cbfsinst.cpp).
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin_text.h"
#include <utility>
#include <vector>

namespace qmstandin {

// Both files live in the folder the library was loaded from.
inline constexpr wchar_t kConfigName[] = L"cbfsinst.ini";
inline constexpr wchar_t kLogName[] = L"cbfsinst.log";

// The vendor's two module identifiers; configuration keys number them 1 and 2.
inline constexpr int kModuleCount = 2;
inline constexpr DWORD kModuleBits[kModuleCount] = {0x00000001, 0x00010000};
// What a successful install records unless install.moduleN.* say otherwise: 3.2.120.0, 3.2.118.0.
inline constexpr DWORD kDefaultInstalledHigh[kModuleCount] = {0x00030002, 0x00030002};
inline constexpr DWORD kDefaultInstalledLow[kModuleCount] = {0x00780000, 0x00760000};

// Configuration keys that the stand-in also writes as its state.
inline constexpr char kModulePrefix[] = "module";
inline std::string ModuleKey(int index, const char* leaf) { return kModulePrefix + std::to_string(index) + "." + leaf; }
inline constexpr char kInstalledLeaf[] = "installed";
inline constexpr unsigned long kInstalledFlag = 1;  // moduleN.installed of an installed module
inline constexpr char kHighLeaf[] = "high";
inline constexpr char kLowLeaf[] = "low";
inline constexpr char kInstallCountKey[] = "install.count";
inline constexpr char kInstallResultKey[] = "install.result";

// "0x0001ABCD": numbers in the state and the call log.
inline std::string Hex32(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// The call log: the entry point's name, then `<TAB>name=value` per field.
inline constexpr char kStatusEntryPoint[] = "GetModuleStatusW";
inline constexpr char kInstallEntryPoint[] = "InstallW";
inline constexpr char kFieldSeparator = '\t';
inline constexpr char kDllField[] = "dll";
inline constexpr char kProductField[] = "product";
inline constexpr char kModuleField[] = "module";    // GetModuleStatusW
inline constexpr char kPackageField[] = "package";  // InstallW
inline constexpr char kPlugAndPlayField[] = "pnp";  // InstallW
inline constexpr char kModulesField[] = "modules";  // InstallW
inline constexpr char kReturnField[] = "return";
// Written through the out pointers after return=: "-" for a value left unwritten.
inline constexpr char kInstalledField[] = "installed";  // GetModuleStatusW
inline constexpr char kHighField[] = "high";            // GetModuleStatusW
inline constexpr char kLowField[] = "low";              // GetModuleStatusW
inline constexpr char kResultField[] = "result";        // InstallW
inline constexpr char kNotWritten[] = "-";

inline std::string CallField(const char* name, const std::string& value) {
  return std::string(1, kFieldSeparator) + name + "=" + value;
}

// One call read back from the log.
struct CallRecord {
  std::string entryPoint;
  std::vector<std::pair<std::string, std::string>> fields;

  // The field's text, or the empty text when the call has no such field.
  std::string Field(const char* name) const {
    for (const auto& field : fields) {
      if (field.first == name) return field.second;
    }
    return {};
  }
  // A number field (decimal or 0x-hex); 0 for an absent or unwritten one.
  unsigned long Number(const char* name) const { return std::strtoul(Field(name).c_str(), nullptr, 0); }
};

inline CallRecord ParseCallRecord(const std::string& line) {
  CallRecord record;
  std::size_t start = 0;
  for (bool first = true; start <= line.size(); first = false) {
    std::size_t end = line.find(kFieldSeparator, start);
    if (end == std::string::npos) end = line.size();
    const std::string part = line.substr(start, end - start);
    if (first) {
      record.entryPoint = part;
    } else {
      const std::size_t equals = part.find('=');
      record.fields.emplace_back(part.substr(0, equals),
                                 equals == std::string::npos ? std::string() : part.substr(equals + 1));
    }
    start = end + 1;
  }
  return record;
}

inline std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// One configuration line: false for a blank or comment line and for one without '='; otherwise
// its key and value, each trimmed.
inline bool ParseSetting(const std::string& line, std::string* key, std::string* value) {
  const std::string text = Trim(line);
  if (text.empty() || text[0] == '#' || text[0] == ';') return false;
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  *key = Trim(text.substr(0, equals));
  *value = Trim(text.substr(equals + 1));
  return true;
}

}  // namespace qmstandin
