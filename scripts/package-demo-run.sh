#!/usr/bin/env bash
# The part of scripts/demo.sh that runs under Xvfb in the throwaway prefix.
#   package-demo-run.sh <build dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
source "$root/scripts/package-lib.sh"

echo "== Starting the Wine prefix ($WINEPREFIX)"
echo "   ... wineboot (first start of a prefix takes a while)"
"$root/scripts/wineboot.sh"

trap qm_pkg_cleanup EXIT
qm_pkg_init "$build" || exit 1
qm_pkg_lifecycle
echo
echo "== Installer report: $QM_PKG_CHECKS expected effects checked, $QM_PKG_FAILURES missing"
status=0
[ "$QM_PKG_FAILURES" -eq 0 ] || status=1

demo=$build/bin/snapshot_demo.exe
echo
if [ -f "$demo" ]; then
  echo "== Snapshot demo (snapkeeper.dll beside the stand-in vssapi.dll)"
  (cd "$build/bin" && WINEDLLOVERRIDES=vssapi=n wine snapshot_demo.exe 2>/dev/null | tr -d '\r') || {
    echo "   snapshot demo failed"
    status=1
  }
else
  echo "== Snapshot demo: $demo is not built yet"
fi
exit $status
