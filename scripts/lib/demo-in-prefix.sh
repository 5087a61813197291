#!/usr/bin/env bash
# The part of scripts/demo.sh that runs in the started prefix (qm_in_prefix): the package
# lifecycle (one line per step, then its report) and the snapshot demo. The first that fails
# ends the run with its exit code, after saying why.
#   demo-in-prefix.sh <build dir>
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
source "$root/scripts/lib/wine.sh"

status=0
bash "$root/scripts/package-lifecycle.sh" "$build" || status=$?
if [ "$status" -ne 0 ]; then
  echo
  echo "demo: the package lifecycle failed (exit code $status): see its report above"
  exit "$status"
fi

echo
echo "== Snapshot demo (snapkeeper.dll beside the stand-in vssapi.dll)"
said=$(mktemp)
(qm_wine_env programs && cd "$build/bin" && wine snapshot_demo.exe 2>"$said" | tr -d '\r') || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: the snapshot demo failed (exit code $status); what it wrote to stderr:"
  tr -d '\r' <"$said" | tail -n 12 | sed 's/^/    | /'
fi
rm -f "$said"
exit "$status"
