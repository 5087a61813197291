#!/usr/bin/env bash
# End-to-end run of the sample package under `wine msiexec /qn`: install 1.0.0, a maintenance
# run, the upgrade to 1.1.0 and the removal, each checked against what the stand-in client,
# driver library and shell observed. Run by ctest inside the prefix that scripts/test.sh made
# (WINEPREFIX exported, X display up); puts the prefix back as it found it.
#   e2e.sh <build dir>       QM_PKG_KEEP_LOGS=<dir> keeps the verbose logs
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  echo "needs the throwaway prefix and the X display of scripts/test.sh (WINEPREFIX, DISPLAY)" >&2
  exit 1
fi
source "$root/scripts/package-lib.sh"
trap qm_pkg_cleanup EXIT
qm_pkg_init "$1" || exit 1
qm_pkg_lifecycle
echo
echo "$QM_PKG_CHECKS expected effects checked, $QM_PKG_FAILURES missing"
[ "$QM_PKG_FAILURES" -eq 0 ]
