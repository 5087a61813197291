// The text formats of the vendor-library stand-in, shared by the stand-in that writes them and
// the tests that read them back: cbfsinst.ini lines (`key=value`, '#' or ';' starts a comment)
// and the UTF-8 of the call log's fields.
#pragma once

#include <windows.h>

#include <string>

namespace qmstandin {

inline std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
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
