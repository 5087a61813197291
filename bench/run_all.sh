#!/usr/bin/env bash
# Runs every benchmark program in the build's bin folder (*_bench.exe) in one throwaway Wine
# prefix under Xvfb, then prints one table of their RATIO lines with each goal beside it.
#
#   bench/run_all.sh [--strict] [--quick]
#
# Every benchmark prints, beside readable lines, `RATIO <name> <value> <goal>` for each measured
# ratio (a time against its raw baseline, or a growth); lower is better and a ratio meets its
# goal when value <= goal. --strict makes the exit status 1 when a goal is missed (a program
# that fails or prints no RATIO line always does). --quick is handed to programs that take it.
# Then the shipped DLLs' sizes against their goals (KB, Release build, stripped) and their import
# counts. QM_BUILD_DIR picks the build folder (default: <repo>/build); build first with scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
strict=0
quick=0
for arg in "$@"; do
  case "$arg" in
    --strict) strict=1 ;;
    --quick) quick=1 ;;
    *) echo "usage: $0 [--strict] [--quick]" >&2; exit 2 ;;
  esac
done

shopt -s nullglob
programs=("$build"/bin/*_bench.exe)
if [ ${#programs[@]} -eq 0 ]; then
  echo "no *_bench.exe in $build/bin: build first (QM_BUILD_DIR=$build scripts/build.sh)" >&2
  exit 1
fi

out=$(mktemp -d /tmp/qm-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
source "$root/scripts/lib/wine.sh"
qm_throwaway_prefix
qm_wine_env programs
trap 'qm_wine_cleanup; rm -rf "$out"' EXIT

# One prefix and one X display for all programs; each program's output lands in its own log.
qm_in_prefix "$build/bin" bash -c '
  out=$1; quick=$2; shift 2
  for exe in "$@"; do
    name=$(basename "$exe" .exe)
    args=()
    if [ "$quick" = 1 ] && strings -el "$exe" | grep -qx -- "--quick"; then args=(--quick); fi
    echo "== $name ${args[*]}"
    start=$(date +%s)
    if (cd "$(dirname "$exe")" && wine "$exe" "${args[@]}") >"$out/$name.log" 2>&1; then
      echo ok >"$out/$name.status"
    else
      echo "failed ($?)" >"$out/$name.status"
    fi
    echo "   $(cat "$out/$name.status") in $(( $(date +%s) - start )) s"
  done
' _ "$out" "$quick" "${programs[@]}"

echo
printf '%-18s %-34s %12s %8s  %s\n' "benchmark" "ratio" "value" "goal" "meets"
printf '%-18s %-34s %12s %8s  %s\n' "---------" "-----" "-----" "----" "-----"
missed=0
broken=0
for exe in "${programs[@]}"; do
  name=$(basename "$exe" .exe)
  status=$(cat "$out/$name.status" 2>/dev/null || echo "not run")
  lines=$(tr -d '\r' <"$out/$name.log" | grep -E '^RATIO [^ ]+ [^ ]+ [^ ]+$' || true)
  if [ "$status" != ok ] || [ -z "$lines" ]; then
    printf '%-18s %-34s %12s %8s  %s\n' "$name" "-" "-" "-" "NO RESULT ($status)"
    broken=1
    continue
  fi
  while read -r _ ratio value goal; do
    if awk -v v="$value" -v g="$goal" 'BEGIN { exit !(v + 0 <= g + 0) }'; then
      meets=yes
    else
      meets=NO
      missed=1
    fi
    printf '%-18s %-34s %12s %8s  %s\n' "$name" "$ratio" "$value" "$goal" "$meets"
  done <<<"$lines"
done

# The shipped DLLs' sizes (Release, stripped) and import counts, against their goals.
for row in "snapkeeper.dll 24" "setupactions.dll 64"; do
  read -r dll goal <<<"$row"
  file=$build/bin/$dll
  if [ ! -f "$file" ]; then
    printf '%-18s %-34s %12s %8s  %s\n' binary "${dll}_KB" - "$goal" "NO RESULT (not built)"
    broken=1
    continue
  fi
  kb=$(awk -v b="$(stat -c %s "$file")" 'BEGIN { printf "%.1f", b / 1024 }')
  meets=yes
  awk -v v="$kb" -v g="$goal" 'BEGIN { exit !(v + 0 <= g + 0) }' || { meets=NO; missed=1; }
  printf '%-18s %-34s %12s %8s  %s\n' binary "${dll}_KB" "$kb" "$goal" "$meets"
  imports=$(x86_64-w64-mingw32-objdump -p "$file" | awk '/^\tDLL Name:/ { in_dll = 1; next } in_dll && /^\t[0-9a-f]+\t/ { n++ } END { print n + 0 }')
  printf '%-18s %-34s %12s %8s  %s\n' binary "${dll}_imports" "$imports" - "(count)"
done

if [ $broken = 1 ]; then
  echo
  echo "some benchmark gave no result; its output:"
  for exe in "${programs[@]}"; do
    name=$(basename "$exe" .exe)
    [ "$(cat "$out/$name.status" 2>/dev/null)" = ok ] && grep -q '^RATIO' "$out/$name.log" && continue
    echo "--- $name"; tail -20 "$out/$name.log"
  done
  exit 1
fi
if [ $missed = 1 ] && [ $strict = 1 ]; then exit 1; fi
exit 0
