#!/usr/bin/env bash
# Runs the sample package's lifecycle, build/bin/package_lifecycle.exe, under Wine. Inside a
# prefix with an X display (WINEPREFIX and DISPLAY set: ctest's package.e2e under scripts/test.sh,
# the demo, each of which has built it) it runs there; otherwise it builds the target
# lifecycle_parts (everything it runs) and makes a throwaway prefix under its own Xvfb first. The
# program puts the prefix back as it found it.
#   package-lifecycle.sh <build dir>     QM_PKG_KEEP_LOGS=<dir> keeps the verbose and stand-in logs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  QM_BUILD_DIR=$build "$root/scripts/build.sh" lifecycle_parts
  source "$root/scripts/lib/wine.sh"
  qm_throwaway_prefix
  qm_in_prefix "$build/bin" bash "$root/scripts/package-lifecycle.sh" "$build"
  exit
fi
source "$root/scripts/lib/wine.sh"
qm_wine_env package
args=()
if [ -n "${QM_PKG_KEEP_LOGS:-}" ]; then
  mkdir -p "$QM_PKG_KEEP_LOGS"
  args=(--keep-logs "$(winepath -w "$QM_PKG_KEEP_LOGS")")
fi
exec wine "$build/bin/package_lifecycle.exe" "${args[@]}"
