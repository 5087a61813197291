#include "frame/installer_run_mode.h"

#include <msiquery.h>

namespace qm::frame {

namespace {
constexpr BOOL kModeOn = TRUE;
}  // namespace

bool RequestRestartAtEnd(MSIHANDLE install) noexcept {
  return ::MsiSetMode(install, MSIRUNMODE_REBOOTATEND, kModeOn) == ERROR_SUCCESS;
}

}  // namespace qm::frame
