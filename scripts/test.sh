#!/usr/bin/env bash
# Builds everything and runs every test under Wine, in a throwaway prefix, under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prepare-run.sh"
# One X display for the prefix's whole life: wineboot, the tests and the shell stand-ins.
xvfb-run -a bash -c '"$1/scripts/wineboot.sh" && cd "$2" && ctest --output-on-failure' _ "$root" "$build"
