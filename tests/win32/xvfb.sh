#!/usr/bin/env bash
# The X display of the window tests: start or stop Xvfb on DISPLAYNUMBER.
#   xvfb.sh start|stop DISPLAYNUMBER PIDFILE
set -uo pipefail
action=$1 display=$2 pidfile=$3
case "$action" in
  start)
    if [ -e "/tmp/.X$display-lock" ]; then
      echo "xvfb: display :$display is taken; reconfigure with another TIMESYNC_TEST_DISPLAY" >&2
      exit 1
    fi
    Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$display" ] && exit 0
      sleep 0.1
    done
    echo "xvfb: Xvfb :$display did not start" >&2
    exit 1
    ;;
  stop)
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
    rm -f "$pidfile"
    exit 0
    ;;
esac
