#include "fake_installer.h"

#include <algorithm>
#include <cwchar>

namespace qmtest {

FakeInstaller::FakeInstaller(Seam& seam) {
  seam.Answer<imp::MsiGetPropertyW>([this](MSIHANDLE h, LPCWSTR n, LPWSTR b, LPDWORD c) { return Read(h, n, b, c); });
  seam.Answer<imp::MsiSetPropertyW>([this](MSIHANDLE h, LPCWSTR n, LPCWSTR v) { return Write(h, n, v); });
  seam.Answer<imp::MsiSetMode>([this](MSIHANDLE h, MSIRUNMODE m, BOOL s) { return SetMode(h, m, s); });
  seam.Watch<imp::MsiGetPropertyW>([this](const CallOf<imp::MsiGetPropertyW>& call) {
    reads.push_back({call.arg<0>(), call.arg<1>(), call.arg<2>(), call.arg<3>().onEntry});
  });
  seam.Watch<imp::MsiSetPropertyW>([this](const CallOf<imp::MsiSetPropertyW>& call) {
    writes.push_back({call.arg<0>(), call.arg<1>(), call.arg<2>()});
  });
  seam.Watch<imp::MsiSetMode>([this](const CallOf<imp::MsiSetMode>& call) {
    modes.push_back({call.arg<0>(), call.arg<1>(), call.arg<2>()});
  });
}

UINT FakeInstaller::Read(MSIHANDLE install, LPCWSTR name, LPWSTR buffer, LPDWORD capacity) {
  const bool first = reads.empty();  // recorded once the call has returned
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
  if (first) {
    value += growAfterFirstRead;
    value.resize(value.size() - std::min(shrinkAfterFirstRead, value.size()));
  }
  return result;
}

UINT FakeInstaller::Write(MSIHANDLE install, LPCWSTR name, LPCWSTR value) {
  if (install != kHandle) return ERROR_INVALID_HANDLE;
  properties[name] = value != nullptr ? value : L"";
  return ERROR_SUCCESS;
}

UINT FakeInstaller::SetMode(MSIHANDLE install, MSIRUNMODE mode, BOOL state) {
  (void)mode;
  (void)state;
  return install == kHandle ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace qmtest
