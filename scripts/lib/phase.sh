# Sourced by scripts/demo.sh and scripts/lib/in-prefix.sh: one line per phase with its time,
# laid out like package_lifecycle.exe's step lines; the phase's own output goes to a log, and
# when the phase fails its last lines follow the phase line, so the terminal says why.
#   qm_phase <label> <log> <command...>
qm_phase_tail_lines=12
qm_phase() {
  local label=$1 log=$2 line status=0 start end tenths said
  shift 2
  line="$label "
  while [ ${#line} -lt 66 ]; do line+=.; done
  printf '%s ' "$line"
  said=$(mktemp)
  start=${EPOCHREALTIME/[.,]/}
  "$@" >"$said" 2>&1 || status=$?
  end=${EPOCHREALTIME/[.,]/}
  cat "$said" >>"$log"
  tenths=$(((end - start + 50000) / 100000))
  printf '%3d.%d s' $((tenths / 10)) $((tenths % 10))
  if [ "$status" -ne 0 ]; then
    printf '  failed (exit code %d); its last lines (all of it in %s):\n' "$status" "$log"
    tail -n "$qm_phase_tail_lines" "$said" | tr -d '\r' | sed 's/^/    | /'
    rm -f "$said"
    return "$status"
  fi
  rm -f "$said"
  printf '\n'
}
