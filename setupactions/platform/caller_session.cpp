#include "platform/caller_session.h"

namespace qm::platform {

namespace {
// Services, and nobody's desktop.
constexpr DWORD kServicesSession = 0;
}  // namespace

bool CallerUserSession(DWORD* session) noexcept {
  DWORD own = kServicesSession;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &own) || own == kServicesSession) return false;
  *session = own;
  return true;
}

}  // namespace qm::platform
