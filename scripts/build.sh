#!/usr/bin/env bash
# Configures build/ (or QM_BUILD_DIR) and builds the whole tree (libraries, stand-ins, tests,
# benchmarks, demo), or only the targets named (scripts/demo.sh: demo_parts).
#   build.sh [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
