# Sourced: a throwaway Wine prefix for this run, removed on exit.
export WINEDEBUG=-all
export WINEARCH=win64
QM_PREFIX_ROOT=$(mktemp -d /tmp/qm-wine.XXXXXX)
export WINEPREFIX="$QM_PREFIX_ROOT/prefix"
qm_wine_cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$QM_PREFIX_ROOT"; }
trap qm_wine_cleanup EXIT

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
