#!/usr/bin/env bash
# Starts or stops the Wine session that the Windows tests run in.
#   scripts/wine-session.sh start PREFIX   persistent wineserver, prefix initialised
#   scripts/wine-session.sh stop PREFIX
# wineboot runs here, outside ctest, with its output on /dev/null: Wine's background
# services inherit the stdio of whoever starts them first, and would hold ctest's
# output pipe open until its time-out.
set -euo pipefail
action=${1:?usage: wine-session.sh start|stop PREFIX}
prefix=$(realpath -m "${2:?usage: wine-session.sh start|stop PREFIX}")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

case "$action" in
  start)
    mkdir -p "$prefix"
    # An already running server for this prefix (exit 2) serves as well.
    wineserver -p || [ $? = 2 ]
    if [ ! -f "$prefix/system.reg" ]; then
      echo "[wine] creating prefix $prefix"
    fi
    wineboot -i </dev/null >/dev/null 2>&1
    echo "[wine] session ready in $prefix"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-session.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
