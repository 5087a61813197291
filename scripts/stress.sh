#!/usr/bin/env bash
# Runs tests again and again in one throwaway Wine prefix while the machine is kept busy by load
# of the script's own (busy loops, two per core by default), and prints per test "N runs, F failed".
# A test that passes alone but fails here is waiting on something that lags under load.
#   stress.sh <program> <gtest filter> [runs]   the filter's tests of build/bin/<program>.exe, each
#                                               run `runs` times (default 100), ten repeats per Wine
#                                               start (QM_STRESS_REPEAT)
#   stress.sh --suite [times]                  the whole ctest suite, `times` times (default 5);
#                                               counts per ctest entry
# QM_STRESS_LOAD: the number of busy loops (default 2 x nproc; 0 runs without load).
# QM_STRESS_LOAD_LIMIT_S: each busy loop ends by itself after that long (default 3600), even if
# this script is killed; otherwise the script ends every loop by its process id when it stops,
# on error or interrupt too. When a run failed, the output of every Wine start or suite run is
# kept in a folder that the script names, and the exit code is 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# In the started prefix (the script calls itself through qm_in_prefix): the runs themselves.
if [ "${1:-}" = --inside ]; then
  shift
  build=$1 logs=$2 mode=$3
  shift 3
  status=0
  if [ "$mode" = suite ]; then
    times=$1
    for ((i = 1; i <= times; i++)); do
      log=$logs/suite-$i.txt
      (cd "$build" && ctest --output-on-failure) >"$log" 2>&1 || status=1
      echo "suite run $i of $times: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary')"
    done
    # "  3/12 Test  #3: setupactions.client ....   Passed   12.3 sec" (or ***Failed, ***Timeout ...)
    sed 's/\r$//' "$logs"/suite-*.txt | awk '
      match($0, /Test +#[0-9]+: [^ ]+ /) {
        name = substr($0, RSTART, RLENGTH); sub(/^Test +#[0-9]+: /, "", name); sub(/ $/, "", name)
        runs[name]++
        if ($0 !~ / Passed /) failed[name]++
      }
      END { for (n in runs) printf "%-40s %d runs, %d failed\n", n, runs[n], failed[n] + 0 }' | sort
    exit $status
  fi
  program=$1 filter=$2 runs=$3 repeat=$4
  cd "$build/bin"
  source "$root/scripts/lib/wine.sh"
  qm_wine_env programs
  for ((done = 0, start = 1; done < runs; start++)); do
    count=$((runs - done < repeat ? runs - done : repeat))
    log=$logs/start-$start.txt
    wine "./$program.exe" "--gtest_filter=$filter" "--gtest_repeat=$count" >"$log" 2>&1 || status=1
    done=$((done + count))
  done
  # A test counts once per "[ RUN ]"; it failed unless its "[ OK ]" line follows (a crash or a
  # hang leaves neither).
  sed 's/\r$//' "$logs"/start-*.txt | awk '
    /^\[ RUN      \] / { name = $4; runs[name]++; open = name; next }
    /^\[       OK \] .* ms\)$/ { if ($4 == open) open = ""; next }
    /^\[  FAILED  \] .* ms\)$/ { if ($4 == open) { failed[open]++; open = "" }; next }
    /^\[==========\] / { if (open != "") { failed[open]++; open = "" } }
    END {
      if (open != "") failed[open]++
      for (n in runs) printf "%-90s %d runs, %d failed\n", n, runs[n], failed[n] + 0
      if (length(runs) == 0) print "no test ran"
    }' | sort
  grep -l '^\[  FAILED  \]' "$logs"/start-*.txt 2>/dev/null | sed 's/^/failures in: /' || true
  exit $status
fi

usage() {
  echo "usage: stress.sh <program> <gtest filter> [runs] | stress.sh --suite [times]" >&2
  exit 2
}
if [ "${1:-}" = --suite ]; then
  mode=suite
  args=("${2:-5}")
else
  [ $# -ge 2 ] || usage
  mode=filter
  args=("$1" "$2" "${3:-100}" "${QM_STRESS_REPEAT:-10}")
fi
load=${QM_STRESS_LOAD:-$((2 * $(nproc)))}
limit=${QM_STRESS_LOAD_LIMIT_S:-3600}

logs=$(mktemp -d /tmp/qm-stress.XXXXXX)
echo "stress: installing and building (output in $logs/build.txt)"
{ "$root/scripts/install-deps.sh" && "$root/scripts/build.sh" suite_parts; } >"$logs/build.txt" 2>&1
build=${QM_BUILD_DIR:-$root/build}
source "$root/scripts/lib/wine.sh"
qm_throwaway_prefix

load_pids=()
end_load() {
  if ((${#load_pids[@]})); then
    kill "${load_pids[@]}" 2>/dev/null || true
    wait "${load_pids[@]}" 2>/dev/null || true
    load_pids=()
  fi
}
runs_pid=
stop_runs() {
  if [ -n "$runs_pid" ]; then
    kill -TERM -- "-$runs_pid" 2>/dev/null || true
    wait "$runs_pid" 2>/dev/null || true
    runs_pid=
  fi
}
# The runs and the load end first, then the prefix's own cleanup (scripts/lib/wine.sh).
trap 'stop_runs; end_load; qm_wine_cleanup' EXIT
trap 'echo "stress: interrupted; outputs kept in $logs" >&2; exit 130' INT TERM

for ((i = 0; i < load; i++)); do
  (
    end=$((SECONDS + limit))
    while ((SECONDS < end)); do :; done
  ) &
  load_pids+=($!)
done
echo "stress: $load busy loops (each ends after ${limit} s at the latest)"
started=$SECONDS
status=0
# In the background, in a process group of their own, and waited for: a signal's trap runs at
# once during `wait` (not only after a foreground command ends), and ends the runs as a whole.
set -m
qm_in_prefix "$build/bin" bash "$root/scripts/stress.sh" --inside "$build" "$logs" "$mode" "${args[@]}" &
runs_pid=$!
set +m
wait "$runs_pid" || status=$?
runs_pid=
end_load
echo "stress: $((SECONDS - started)) s with $load busy loops"
# The outputs are kept only when a run failed.
if [ "$status" -eq 0 ]; then rm -rf "$logs"; else echo "stress: outputs kept in $logs"; fi
exit $status
