# Sourced: a throwaway Wine prefix for this run, removed on exit.
export WINEDEBUG=-all
export WINEARCH=win64
QM_PREFIX_ROOT=$(mktemp -d /tmp/qm-wine.XXXXXX)
export WINEPREFIX="$QM_PREFIX_ROOT/prefix"
qm_wine_cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$QM_PREFIX_ROOT"; }
trap qm_wine_cleanup EXIT
