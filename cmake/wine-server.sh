#!/usr/bin/env bash
# wine-server.sh start|stop: the wineserver of the CTest fixture "wine" (KivBuild.cmake),
# for the prefix KIV_WINEPREFIX. One server for the whole run: each Wine start then costs
# milliseconds instead of a server start.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${KIV_WINEPREFIX:?KIV_WINEPREFIX names the prefix}
case ${1:-} in
  start)
    # Persistent, yet not forever when a run ends before its cleanup.
    wineserver -p600 </dev/null >/dev/null 2>&1 || true
    # Wine's own services now, their output going nowhere: started by the first test they
    # would inherit CTest's output pipe and hold that test until the server ends.
    "$here/wine-run.sh" wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine-server.sh start|stop" >&2
    exit 2
    ;;
esac
