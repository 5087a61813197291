// Text helpers of the lifecycle run: the report is UTF-16 inside and UTF-8 on stdout; the
// stand-ins write UTF-8, Wine's msiexec writes its log in the ANSI code page.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "standin_text.h"

namespace qmtest::package {

// The stand-ins' conversions; the ANSI code page of msiexec's log is read with FromCodePage.
using qmstandin::Utf8;
using qmstandin::Wide;
std::wstring FromCodePage(const std::string& text, UINT codePage);

// printf into a string (%ls for wide text).
std::wstring Format(const wchar_t* format, ...);

std::wstring Decimal(unsigned long value);
inline std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }
std::wstring Hex32(DWORD value);  // 0x0001ABCD
std::wstring Join(const std::vector<std::wstring>& parts, const std::wstring& separator);

// The complete lines of a file's bytes (a last line without its newline is still being
// written and is left out), each without its CR.
std::vector<std::string> CompleteLines(const std::string& bytes);

}  // namespace qmtest::package
