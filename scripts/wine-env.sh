# Sourced: a throwaway Wine prefix for this run, removed on exit.
export WINEDEBUG=-all
export WINEARCH=win64
QM_PREFIX_ROOT=$(mktemp -d /tmp/qm-wine.XXXXXX)
export WINEPREFIX="$QM_PREFIX_ROOT/prefix"
qm_wine_cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$QM_PREFIX_ROOT"; }
trap qm_wine_cleanup EXIT
# First start of the prefix. Without mscoree and mshtml Wine never offers to install Mono or
# Gecko, which would wait on a dialog on a machine without network.
qm_wineboot() { WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1; }
export -f qm_wineboot
