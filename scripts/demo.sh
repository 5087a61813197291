#!/usr/bin/env bash
# README command 1: installs what is missing and builds what the demo runs, one line per phase
# (their full output goes to build/demo-setup.log), then, in a throwaway Wine prefix under Xvfb,
# runs the sample package through its lifecycle (one line per step, then the report of every
# action's effect) and the snapshot demo. Non-zero exit when an expected effect is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
mkdir -p "$build"
log=$build/demo-setup.log
: >"$log"
source "$root/scripts/phase.sh"
echo "Quillmere demo (apt and build output: $log)"
qm_phase "installing packages (apt-get, only what is missing)" "$log" "$root/scripts/install-deps.sh"
qm_phase "building the DLLs, stand-ins, sample packages and demo programs" "$log" "$root/scripts/build.sh" demo_parts
source "$root/scripts/wine-env.sh"
xvfb-run -a bash "$root/scripts/package-demo-run.sh" "$build" "$log"
