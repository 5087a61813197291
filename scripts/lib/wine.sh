# Sourced by every script that runs Wine programs: the environments of scripts/lib/wine.env, a
# throwaway prefix, and a run inside a started prefix under Xvfb without address-space
# randomization.
QM_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEARCH=win64

# qm_wine_env <environment>: exports the variables that wine.env gives every run and that
# environment ("programs" or "package").
qm_wine_env() {
  local name assignment
  while read -r name assignment; do
    case $name in "" | "#"*) continue ;; esac
    if [ "$name" = every ] || [ "$name" = "$1" ]; then export "${assignment?}"; fi
  done <"$QM_LIB/wine.env"
}
qm_wine_env every

# qm_throwaway_prefix: WINEPREFIX becomes a new empty prefix, ended and removed when the shell
# exits (qm_wine_cleanup, which a script's own EXIT trap calls when it sets one).
qm_throwaway_prefix() {
  QM_PREFIX_ROOT=$(mktemp -d /tmp/qm-wine.XXXXXX)
  export WINEPREFIX="$QM_PREFIX_ROOT/prefix"
  trap qm_wine_cleanup EXIT
}
qm_wine_cleanup() {
  [ -n "${QM_PREFIX_ROOT:-}" ] || return 0
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$QM_PREFIX_ROOT"
}

# Runs a command, and everything it starts, without address-space randomization. Wine's loader
# here (Debian's, without Wine's preloader) is a program at a fixed address, and the kernel puts
# its heap at a random place up to 1 GB above it: about once in 3000 starts the heap lies where
# Windows' shared user data must be mapped, and the process does not start ("failed to map the
# shared user data"; CreateProcessW gives ERROR_INTERNAL_ERROR). Unrandomized, the heap always
# follows the loader. Where the personality cannot be set, the command runs as it is and says so.
qm_unrandomized() {
  if setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
    setarch "$(uname -m)" --addr-no-randomize "$@"
  else
    echo "cannot turn address-space randomization off: a Wine process may fail to start now and then" >&2
    "$@"
  fi
}

# qm_in_prefix <bin dir> <command...>: under one X display, unrandomized, starts the prefix in
# WINEPREFIX with the session keeper of <bin dir> (lib/in-prefix.sh), runs the command, ends the
# session and gives the command's exit code. QM_BOOT_LOG=<log> shows the start as a phase line
# whose output goes to that log.
qm_in_prefix() {
  qm_unrandomized xvfb-run -a bash "$QM_LIB/in-prefix.sh" "$@"
}
