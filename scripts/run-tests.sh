#!/usr/bin/env bash
# The contributor's loop: builds only what it runs and runs one test program (all of it, or a
# GoogleTest filter of it) or the ctest entries a regular expression names, with exactly the
# environment and the pass/fail check of the ctest entries, in a warm Wine prefix kept in the
# build folder.
#   run-tests.sh [--fresh] <program> [<gtest filter>]   e.g. setupactions_tests 'ClientStart.*'
#   run-tests.sh [--fresh] -R <ctest regex>             e.g. -R 'setupactions\.(client|shell)'
# <build> is build/ or QM_BUILD_DIR (configured first if it is not yet). The prefix is
# <build>/wine-prefix, made afresh with --fresh or when its inputs (the Wine version, the prefix
# start, the Wine environments) changed. A filter or regex that matches no test fails; so does a
# program that ends before its summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
usage() {
  echo "usage: run-tests.sh [--fresh] <program> [<gtest filter>] | run-tests.sh [--fresh] -R <ctest regex>" >&2
  exit 2
}
fresh=0
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
[ $# -ge 1 ] || usage
if [ "$1" = -R ]; then
  [ $# -eq 2 ] || usage
  mode=entries regex=$2 targets=(suite_parts)
else
  [ $# -le 2 ] || usage
  mode=program program=${1%.exe} filter=${2:-*} targets=("${1%.exe}" wine_session_keeper)
fi

# Only what runs: the program (with what it loads, its dependencies) and the session keeper, or
# everything a ctest entry starts (suite_parts, tests/CMakeLists.txt).
source "$root/scripts/lib/configure.sh"
[ -f "$build/CMakeCache.txt" ] || qm_configure_mingw "$root" "$build"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$log" 2>&1; then
  grep -E 'error|Error|No rule to make target' "$log" | head -40 >&2 || tail -40 "$log" >&2
  echo "run-tests.sh: the build of ${targets[*]} failed" >&2
  exit 1
fi

# The warm prefix: kept while its inputs are the same.
source "$root/scripts/lib/wine.sh"
export WINEPREFIX=$build/wine-prefix
stamp="$(wine --version) $(cat "$QM_LIB/wineboot.sh" "$QM_LIB/wine.env" | sha256sum | cut -c1-16)"
if [ $fresh = 1 ] || [ "$(cat "$WINEPREFIX/.qm-inputs" 2>/dev/null)" != "$stamp" ]; then
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  echo "$stamp" >"$WINEPREFIX/.qm-inputs"
fi

if [ "$mode" = entries ]; then
  qm_in_prefix "$build/bin" bash -c 'cd "$1" && ctest --output-on-failure --no-tests=error -R "$2"' _ "$build" "$regex"
else
  qm_wine_env programs
  qm_in_prefix "$build/bin" cmake -DPROGRAM="$build/bin/$program.exe" -DFILTER="$filter" -DEMULATOR=wine \
    -DWORKING_DIRECTORY="$build/bin" -DREPORT_DIR="$build/test-results" -DNAME="$program" -DREQUIRE_TESTS=ON \
    -P "$root/tests/run_gtest.cmake"
fi
