#include "fake_installer.h"

#include <algorithm>
#include <cwchar>

namespace qmtest {

FakeInstaller::FakeInstaller(Seam& seam) {
  seam.Answer<imp::MsiGetPropertyW>([this](MSIHANDLE h, LPCWSTR n, LPWSTR b, LPDWORD c) { return Read(h, n, b, c); });
  seam.Answer<imp::MsiSetPropertyW>([this](MSIHANDLE h, LPCWSTR n, LPCWSTR v) { return Write(h, n, v); });
  seam.Answer<imp::MsiSetMode>([this](MSIHANDLE h, MSIRUNMODE m, BOOL s) { return SetMode(h, m, s); });
}

UINT FakeInstaller::Read(MSIHANDLE install, LPCWSTR name, LPWSTR buffer, LPDWORD capacity) {
  reads.push_back({install, name != nullptr ? name : L"", buffer, capacity != nullptr ? *capacity : 0});
  if (failRead && failRead->first == reads.size()) return failRead->second;
  if (install != kHandle) return ERROR_INVALID_HANDLE;
  if (name == nullptr || capacity == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring& value = properties[name];
  const DWORD length = static_cast<DWORD>(value.size());
  const DWORD given = *capacity;
  *capacity = length;
  UINT result;
  if (given > length) {
    wmemcpy(buffer, value.c_str(), length + 1);
    result = ERROR_SUCCESS;
  } else {
    if (given > 0) {  // the real installer fills what fits, terminated
      wmemcpy(buffer, value.c_str(), given - 1);
      buffer[given - 1] = L'\0';
    }
    result = ERROR_MORE_DATA;
  }
  if (reads.size() == 1) {
    value += growAfterFirstRead;
    value.resize(value.size() - std::min(shrinkAfterFirstRead, value.size()));
  }
  return result;
}

UINT FakeInstaller::Write(MSIHANDLE install, LPCWSTR name, LPCWSTR value) {
  writes.push_back({install, name != nullptr ? name : L"", value != nullptr ? value : L""});
  if (failWrite) return *failWrite;
  if (install != kHandle) return ERROR_INVALID_HANDLE;
  properties[name] = value != nullptr ? value : L"";
  return ERROR_SUCCESS;
}

UINT FakeInstaller::SetMode(MSIHANDLE install, MSIRUNMODE mode, BOOL state) {
  modes.push_back({install, mode, state});
  if (failMode) return *failMode;
  return install == kHandle ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace qmtest
