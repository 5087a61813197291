#!/usr/bin/env bash
# Builds what the benchmarks need (the target bench_parts, through scripts/build.sh), runs every
# benchmark program in one throwaway Wine prefix under Xvfb, then prints one table of their RATIO
# lines with each goal beside it.
#
#   bench/run_all.sh [--strict] [--quick]
#
# Every benchmark prints, beside readable lines, `RATIO <name> <value> <goal>` for each measured
# ratio (a time against its raw baseline, or a growth); lower is better and a ratio meets its
# goal when value <= goal. --strict makes the exit status 1 when a goal is missed (a program
# that fails or prints no RATIO line always does). --quick is handed to programs that take it.
# Then the sizes of the DLLs that ship (the clang-cl build's, <build>/msvc-abi/bin: Release,
# symbols in the PDBs beside them; in bytes without a signature's certificate table) against
# their goals, and their import counts. QM_BUILD_DIR picks the build folder (default:
# <repo>/build).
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

# The programs run, each built by bench_parts (bench/CMakeLists.txt), which must hold every
# program and DLL started or measured here.
programs=()
for name in client_bench driver_bench load_bench shell_bench snapkeeper_bench; do
  programs+=("$build/bin/$name.exe")
done
QM_BUILD_DIR=$build "$root/scripts/build.sh" bench_parts >/dev/null
release_bin=$build/msvc-abi/bin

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

# The shipped DLLs' sizes and import counts, against their goals. A signed build's certificate
# table (at the end of the file, where the security directory's address, a file offset, says)
# is not counted: the goal is the DLL's own bytes.
for row in "snapkeeper.dll 10240" "setupactions.dll 24576"; do
  read -r dll goal <<<"$row"
  file=$release_bin/$dll
  if [ ! -f "$file" ]; then
    printf '%-18s %-34s %12s %8s  %s\n' binary "${dll}_bytes" - "$goal" "NO RESULT (not built)"
    broken=1
    continue
  fi
  bytes=$(stat -c %s "$file")
  certificates=$(llvm-readobj --file-headers "$file" | awk '/CertificateTableRVA:/ { print $2 }')
  if [ $((${certificates:-0})) -ne 0 ]; then bytes=$((certificates)); fi
  meets=yes
  [ "$bytes" -le "$goal" ] || { meets=NO; missed=1; }
  printf '%-18s %-34s %12s %8s  %s\n' binary "${dll}_bytes" "$bytes" "$goal" "$meets"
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
