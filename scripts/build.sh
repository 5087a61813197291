#!/usr/bin/env bash
# Configures build/ (or QM_BUILD_DIR) and builds the whole tree (libraries, stand-ins, tests,
# benchmarks, demo, release archive), or only the targets named (scripts/demo.sh: demo_parts).
# QM_SIGN_CERT and QM_SIGN_KEY (PEM files) in the environment sign the DLLs and sample packages
# (QM_SIGN_TIMESTAMP_URL adds an RFC 3161 time stamp); once given, the build folder keeps them.
#   build.sh [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
source "$root/scripts/lib/configure.sh"
signing=()
if [ -n "${QM_SIGN_CERT:-}" ] || [ -n "${QM_SIGN_KEY:-}" ]; then
  signing=(-DQM_SIGN_CERT="${QM_SIGN_CERT:-}" -DQM_SIGN_KEY="${QM_SIGN_KEY:-}"
    -DQM_SIGN_TIMESTAMP_URL="${QM_SIGN_TIMESTAMP_URL:-}")
fi
qm_configure_mingw "$root" "$build" "${signing[@]}"
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
