#include "report.h"

#include <cstdio>

#include "text.h"

namespace qmtest::package {

namespace {

constexpr std::size_t kLabelWidth = 66;
constexpr double kMsPerSecond = 1000.0;
constexpr wchar_t kValueIndent[] = L"\n                       ";

// Continuation lines of a multi-line value line up under its first line.
std::wstring Indented(const std::wstring& value) {
  std::wstring text;
  for (wchar_t c : value) {
    if (c == L'\n') {
      text += kValueIndent;
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace

void WriteOut(const std::wstring& text) {
  const std::string utf8 = Utf8(text);
  (void)std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  (void)std::fflush(stdout);
}

void Progress::Begin(const std::wstring& label) {
  std::wstring line = label + L" ";
  while (line.size() < kLabelWidth) line += L'.';
  WriteOut(line + L" ");
  start_ = GetTickCount64();
}

void Progress::End() { WriteOut(Format(L"%5.1f s\n", static_cast<double>(GetTickCount64() - start_) / kMsPerSecond)); }

void Report::Print() const {
  for (const std::wstring& line : lines_) WriteOut(line + L"\n");
}

bool Checks::Expect(const std::wstring& what, bool met) {
  ++count_;
  if (!met) ++missing_;
  report_.Line((met ? L"   [ok]      " : L"   [MISSING] ") + what);
  return met;
}

bool Checks::ExpectEqual(const std::wstring& what, const std::wstring& got, const std::wstring& expected) {
  const bool met = Expect(what, got == expected);
  if (!met) {
    report_.Line(L"             expected: " + Indented(expected));
    report_.Line(L"             got:      " + Indented(got));
  }
  return met;
}

}  // namespace qmtest::package
