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
    rm -f "$state/display" "$state/number"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$state/number" >/dev/null 2>&1 &
    echo $! >"$state/xvfb.pid"
    for _ in $(seq 100); do
      number=$(head -n 1 "$state/number" 2>/dev/null)
      if [ -n "$number" ]; then
        echo ":$number" >"$state/display"
        echo "xvfb: display :$number"
        exit 0
      fi
      sleep 0.1
    done
    echo "xvfb: Xvfb did not start" >&2
    exit 1
    ;;
  stop)
    [ -f "$state/xvfb.pid" ] && kill "$(cat "$state/xvfb.pid")" 2>/dev/null
    rm -f "$state/xvfb.pid" "$state/display" "$state/number"
    exit 0
    ;;
esac
