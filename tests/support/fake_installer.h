// A scripted Windows Installer behind the property read and write that setupactions.dll
// imports from msi.dll by ordinal, and behind its run mode call. It serves values and records
// every call, also those that a test fails at the seam (seam.Fail<imp::MsiGetPropertyW>(...)).
#pragma once

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "import_seam.h"

namespace qmtest {

class FakeInstaller {
 public:
  static constexpr MSIHANDLE kHandle = 0x4D2;  // the only handle the fake accepts

  struct ReadCall {
    MSIHANDLE install;
    std::wstring name;
    const wchar_t* buffer;
    DWORD capacity;  // as handed in
  };
  struct WriteCall {
    MSIHANDLE install;
    std::wstring name;
    std::wstring value;
  };
  struct ModeCall {
    MSIHANDLE install;
    MSIRUNMODE mode;
    BOOL state;
  };

  // Serves and records the installer calls of the seam's DLL from now on.
  explicit FakeInstaller(Seam& seam);

  // Properties that were never set read as the empty text, as the real installer's do.
  std::map<std::wstring, std::wstring> properties;
  std::vector<ReadCall> reads;
  std::vector<WriteCall> writes;
  std::vector<ModeCall> modes;

  // Appended to the value after the first read (the first since `reads` was emptied), so that it
  // grew between the two calls; or this many characters taken off its end, so that it shrank.
  std::wstring growAfterFirstRead;
  std::size_t shrinkAfterFirstRead = 0;

 private:
  UINT Read(MSIHANDLE install, LPCWSTR name, LPWSTR buffer, LPDWORD capacity);
  UINT Write(MSIHANDLE install, LPCWSTR name, LPCWSTR value);
  UINT SetMode(MSIHANDLE install, MSIRUNMODE mode, BOOL state);
};

}  // namespace qmtest
