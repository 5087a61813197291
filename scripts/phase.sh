# Sourced by scripts/demo.sh and scripts/package-demo-run.sh: one line per phase with its time,
# laid out like package_lifecycle.exe's step lines; the phase's own output goes to a log.
#   qm_phase <label> <log> <command...>
qm_phase() {
  local label=$1 log=$2 line status=0 start end tenths
  shift 2
  line="$label "
  while [ ${#line} -lt 66 ]; do line+=.; done
  printf '%s ' "$line"
  start=${EPOCHREALTIME/[.,]/}
  "$@" >>"$log" 2>&1 || status=$?
  end=${EPOCHREALTIME/[.,]/}
  tenths=$(((end - start + 50000) / 100000))
  printf '%3d.%d s' $((tenths / 10)) $((tenths % 10))
  if [ "$status" -ne 0 ]; then
    printf '  failed (exit code %d), see %s\n' "$status" "$log"
    return "$status"
  fi
  printf '\n'
}
