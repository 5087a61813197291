#include "platform/installer_run_mode.h"

#include <msiquery.h>

namespace qm::platform {

namespace {
constexpr BOOL kModeOn = TRUE;
}  // namespace

bool RequestRestartAtEnd(MSIHANDLE install) noexcept {
  return ::MsiSetMode(install, MSIRUNMODE_REBOOTATEND, kModeOn) == ERROR_SUCCESS;
}

}  // namespace qm::platform
