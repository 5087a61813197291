#!/usr/bin/env bash
# README command 1: installs what is missing and builds what the demo runs, one line per phase
# (their full output goes to build/demo-setup.log), then, in a throwaway Wine prefix under Xvfb,
# runs the sample package through its lifecycle (one line per step, then the report of every
# action's effect) and the snapshot demo, and ends by naming the release archive and its sums.
# Non-zero exit when a phase fails or an expected effect is missing; the first failure ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
mkdir -p "$build"
log=$build/demo-setup.log
: >"$log"
source "$root/scripts/lib/phase.sh"
echo "Quillmere demo (apt and build output: $log)"
qm_phase "installing packages (apt-get, only what is missing)" "$log" "$root/scripts/install-deps.sh"
qm_phase "building the DLLs, stand-ins, packages, demo and release archive" "$log" "$root/scripts/build.sh" demo_parts
source "$root/scripts/lib/wine.sh"
qm_throwaway_prefix
status=0
QM_BOOT_LOG=$log qm_in_prefix "$build/bin" bash "$root/scripts/lib/demo-in-prefix.sh" "$build" || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: failed (exit code $status); the release archive is not shown" >&2
  exit "$status"
fi

# What a Windows team takes: the release archive the build wrote, its published sum, and the sums
# of its files.
archive=$(ls "$build"/quillmere-setup-*-win64.zip 2>/dev/null | head -1)
name=$(basename "${archive:-none}" .zip)
echo
if [ -z "$archive" ] || [ ! -f "$archive.sha256" ] || [ ! -f "$build/release/$name/SHA256SUMS" ]; then
  echo "demo: the release archive was not built (target release)" >&2
  exit 1
fi
echo "== Release archive: $archive"
echo "   $(cat "$archive.sha256")   ($(basename "$archive").sha256 beside it)"
echo "   its files, under $name/ (SHA256SUMS):"
sed 's/^/   /' "$build/release/$name/SHA256SUMS"
