#!/usr/bin/env bash
# README command 1: installs what is needed, builds everything, then, in a throwaway Wine prefix
# under Xvfb, runs the sample package through install, maintenance, upgrade and removal with a
# report of every action's effect, and finally the snapshot demo. Non-zero exit when an expected
# effect is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prepare-run.sh"
xvfb-run -a bash "$root/scripts/package-demo-run.sh" "$build"
