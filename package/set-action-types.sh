#!/usr/bin/env bash
# The table step for packages that wixl (msitools) built with quillmere_actions.wxi: gives each
# custom action the type that the WiX toolset would have written from the include file's
# attributes, one statement at a time with msitools' msibuild, and stops at the first statement
# that msibuild refuses. Run it after wixl and before signing; the WiX toolset needs no such step.
#   set-action-types.sh <package.msi>...
#
# RestartExplorer and StartClient: 17409 = 1 (DLL in the Binary table) + 0x400 (deferred) +
# 0x4000 (Terminal-Server aware); wixl ignores TerminalServerAware, and on a multi-session host a
# deferred action without the bit runs as LocalSystem even when impersonated.
# StopClient, TestDrivers, CheckQuillmereRegistry and the type-51 property setters: wixl gives
# them 2049 and 2099, with msidbCustomActionTypeNoImpersonate (0x800), which only deferred
# actions may carry (ICE68); they become plain 1 (DLL in the Binary table) and 51 (set a
# property).
set -euo pipefail
statements=(
  "UPDATE CustomAction SET Type = 17409 WHERE Action = 'RestartExplorer' OR Action = 'StartClient'"
  "UPDATE CustomAction SET Type = 1 WHERE Action = 'StopClient' OR Action = 'TestDrivers' OR Action = 'CheckQuillmereRegistry'"
  "UPDATE CustomAction SET Type = 51 WHERE Type = 2099"
)
if [ $# -eq 0 ]; then
  echo "usage: set-action-types.sh <package.msi>..." >&2
  exit 2
fi
command -v msibuild >/dev/null || { echo "set-action-types.sh: msibuild (msitools) is not installed" >&2; exit 1; }
for msi in "$@"; do
  [ -f "$msi" ] || { echo "set-action-types.sh: no package $msi" >&2; exit 1; }
  for statement in "${statements[@]}"; do
    if ! msibuild "$msi" -q "$statement"; then
      echo "set-action-types.sh: msibuild refused, for $msi: $statement" >&2
      exit 1
    fi
  done
done
