#!/usr/bin/env bash
# The X display of the window tests: start Xvfb on a free display, or stop it.
#   xvfb.sh start|stop STATEDIR
# start writes the display (":N") to STATEDIR/display; the tests read it from
# there (with-server.sh exports it as DISPLAY).
set -uo pipefail
action=$1 state=$2
case "$action" in
  start)
    mkdir -p "$state"
    rm -f "$state/display"
    . "$(dirname "$0")/../support/testlib.sh"
    if ! start_display "$state/xvfb.log"; then
      kill "$started_pid" 2>/dev/null
      echo "xvfb: Xvfb did not start" >&2
      exit 1
    fi
    echo "$started_pid" >"$state/xvfb.pid"
    echo "$DISPLAY" >"$state/display"
    echo "xvfb: display $DISPLAY"
    exit 0
    ;;
  stop)
    [ -f "$state/xvfb.pid" ] && kill "$(cat "$state/xvfb.pid")" 2>/dev/null
    rm -f "$state/xvfb.pid" "$state/display" "$state/xvfb.log"
    exit 0
    ;;
esac
