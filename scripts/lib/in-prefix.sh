#!/usr/bin/env bash
# Inside an X display (qm_in_prefix in wine.sh): starts the prefix in WINEPREFIX with one Wine
# session for the whole run (wineboot.sh), runs the command in it, ends the session and exits
# with the command's exit code. A prefix that does not start ends the run with the reason.
#   in-prefix.sh <bin dir> <command...>        QM_BOOT_LOG=<log>: the start as a phase line
set -uo pipefail
lib=$(cd "$(dirname "$0")" && pwd)
bin=$1
shift
if [ -n "${QM_BOOT_LOG:-}" ]; then
  source "$lib/phase.sh"
  qm_phase "starting the Wine prefix (wineboot -i)" "$QM_BOOT_LOG" bash "$lib/wineboot.sh" "$bin" || exit
else
  bash "$lib/wineboot.sh" "$bin" || exit
fi
status=0
"$@" || status=$?
wineserver -k >/dev/null 2>&1
exit "$status"
