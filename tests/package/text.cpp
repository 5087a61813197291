#include "text.h"

#include <cstdarg>
#include <cwchar>

namespace qmtest::package {

namespace {
constexpr std::size_t kFormatCapacity = 4096;
}

std::wstring FromCodePage(const std::string& text, UINT codePage) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  (void)MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::wstring Format(const wchar_t* format, ...) {
  std::wstring text(kFormatCapacity, L'\0');
  va_list args;
  va_start(args, format);
  const int length = std::vswprintf(text.data(), text.size(), format, args);
  va_end(args);
  text.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return text;
}

std::wstring Decimal(unsigned long value) { return Format(L"%lu", value); }

std::wstring Hex32(DWORD value) { return Format(L"0x%08lX", static_cast<unsigned long>(value)); }

std::wstring Join(const std::vector<std::wstring>& parts, const std::wstring& separator) {
  std::wstring joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? L"" : separator) + parts[i];
  return joined;
}

std::vector<std::string> CompleteLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace qmtest::package
