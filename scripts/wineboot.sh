#!/usr/bin/env bash
# First start of the prefix in $WINEPREFIX. Without mscoree and mshtml Wine never offers to
# install Mono or Gecko, which would wait on a dialog on a machine without network.
WINEDLLOVERRIDES="mscoree,mshtml=" exec wineboot -i >/dev/null 2>&1
