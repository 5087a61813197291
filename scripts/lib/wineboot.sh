#!/usr/bin/env bash
# Starts the prefix in $WINEPREFIX: its first start (wineboot -i, no crash debugger), then with a
# build's bin folder one Wine session for the rest of the run. A prefix that was started before
# (a warm prefix kept by scripts/run-tests.sh) skips the first start.
#   wineboot.sh [<bin dir>]
set -e
booted=$WINEPREFIX/.qm-booted
if [ ! -f "$booted" ]; then
  # Without mscoree and mshtml Wine never offers to install Mono or Gecko, which would wait on a
  # dialog on a machine without network.
  boot() { WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1; }
  # A first start that fails (seen once, without a word) gets one more try with a fresh server;
  # either way the run says so instead of ending silently.
  if ! boot; then
    echo "wineboot -i failed in $WINEPREFIX; trying once more" >&2
    wineserver -k >/dev/null 2>&1 || true
    boot || { echo "wineboot -i failed again in $WINEPREFIX" >&2; exit 1; }
  fi
  # No debugger for a crash, in either registry view: an empty command starts nothing (without
  # the value Wine would start winedbg, whose dialog waits under the X display), so a crashing
  # program ends at once with its exception code.
  aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  for view in 64 32; do
    wine reg add "$aedebug" /v Debugger /t REG_SZ /d "" /reg:$view /f >/dev/null 2>&1 ||
      { echo "cannot empty the AeDebug Debugger value ($view-bit view) in $WINEPREFIX" >&2; exit 1; }
  done
  : >"$booted"
fi

# With a build's bin folder: one Wine session for the rest of the run. Wine ends the services and
# the desktop process when a session's last program ends, and a program started while they go
# down waits ten seconds and more for its first window; the keeper holds them up until
# `wineserver -k` ends the session. The boot's own session ends first, so the keeper's is fresh.
if [ -n "${1:-}" ]; then
  wineserver -w
  said=$(mktemp)
  wine "$1/wine_session_keeper.exe" >"$said" 2>&1 </dev/null &
  keeper=$!
  # A keeper that neither says "ready" nor ends within two minutes means a prefix that cannot
  # start programs at all.
  for ((tenths = 0; tenths < 1200; tenths++)); do
    if grep -q '^ready' "$said"; then break; fi
    kill -0 "$keeper" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^ready' "$said"; then
    echo "the Wine session keeper did not come up in $WINEPREFIX: $(tr -d '\r' <"$said")" >&2
    rm -f "$said"
    exit 1
  fi
  rm -f "$said"
fi
