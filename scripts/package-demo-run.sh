#!/usr/bin/env bash
# The part of scripts/demo.sh that runs under Xvfb in the throwaway prefix: starts the prefix,
# runs the package lifecycle (one line per step, then its report) and the snapshot demo.
#   package-demo-run.sh <build dir> <setup log>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
source "$root/scripts/phase.sh"
qm_phase "starting the Wine prefix (wineboot -i)" "$2" "$root/scripts/wineboot.sh" "$build/bin" || exit 1

status=0
bash "$root/scripts/package-lifecycle.sh" "$build" || status=1

echo
echo "== Snapshot demo (snapkeeper.dll beside the stand-in vssapi.dll)"
(cd "$build/bin" && WINEDLLOVERRIDES=vssapi=n wine snapshot_demo.exe 2>/dev/null | tr -d '\r') || {
  echo "   snapshot demo failed"
  status=1
}
exit $status
