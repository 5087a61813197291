#!/usr/bin/env bash
# First start of the prefix in $WINEPREFIX. Without mscoree and mshtml Wine never offers to
# install Mono or Gecko, which would wait on a dialog on a machine without network.
set -e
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
