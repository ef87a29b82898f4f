#!/usr/bin/env bash
# The real window on an X desktop with a window manager (openbox), at two
# screen sizes: its outer frame is centred on the screen exactly, and the
# window carries the application's title (the program file's name, cut at its
# first ".", the rest in lower case: "Timesync" for a program file TimeSync) as
# its X11 class and icon name, which taskbars show.
# Usage: window_on_the_desktop.sh PROGRAM (the test build, run as a copy named TimeSync)
set -uo pipefail
program=$(realpath "$1")

. "$(dirname "$0")/../support/testlib.sh"
use_work_folder
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }
cp "$program" "$work/TimeSync"

for screen in 1024x768 1920x1080; do
  width=${screen%x*} height=${screen#*x}
  start_display "$work/xvfb-$screen.log" "$screen" || fail "Xvfb did not start"
  xvfb=$started_pid
  start_window_manager "$work/openbox-$screen.log" || fail "openbox did not start"
  wm=$started_pid

  mkdir -p "$work/run"
  (cd "$work/run" && LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb TIMESYNC_SERVICE_URL="http://127.0.0.1:1/do.asp" \
    TIMESYNC_RECORD_FILE="$work/record.txt" exec "$work/TimeSync") >"$work/program-$screen.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
  wait_until 20 window_named '^岚舟时间较准器 v1.0$' >/dev/null || fail "$screen: no main window"
  window=$(window_named '^岚舟时间较准器 v1.0$')
  wait_until 60 sh -c "xprop -id $window _NET_FRAME_EXTENTS | grep -q '='" || fail "$screen: the window was not framed"

  # The outer frame: the client's place less the frame's left and top.
  centred() {
    read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    x=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ {print $NF}')
    y=$(xwininfo -id "$window" | awk '/Absolute upper-left Y/ {print $NF}')
    w=$(xwininfo -id "$window" | awk '/Width:/ {print $NF}')
    h=$(xwininfo -id "$window" | awk '/Height:/ {print $NF}')
    outer_w=$((w + left + right)) outer_h=$((h + top + bottom))
    outer_x=$((x - left)) outer_y=$((y - top))
    want_x=$(((width - outer_w) / 2)) want_y=$(((height - outer_h) / 2))
    [ "$outer_x" -eq "$want_x" ] && [ "$outer_y" -eq "$want_y" ]
  }
  wait_until 5 centred ||
    fail "$screen: outer frame ${outer_w}x${outer_h} at $outer_x,$outer_y, want $want_x,$want_y (frame $left $right $top $bottom)"
  echo "ok: $screen: outer frame ${outer_w}x${outer_h} at $outer_x,$outer_y"

  class=$(xprop -id "$window" WM_CLASS)
  [ "$class" = 'WM_CLASS(STRING) = "TimeSync", "Timesync"' ] || fail "$screen: $class"
  icon_name=$(xprop -id "$window" _NET_WM_ICON_NAME)
  [ "$icon_name" = '_NET_WM_ICON_NAME(UTF8_STRING) = "Timesync"' ] || fail "$screen: $icon_name"
  title=$(xprop -id "$window" _NET_WM_NAME)
  [ "$title" = '_NET_WM_NAME(UTF8_STRING) = "岚舟时间较准器 v1.0"' ] || fail "$screen: caption $title"
  [ -z "${SCREENSHOT_DIR:-}" ] || import -window root "$SCREENSHOT_DIR/desktop-$screen.png"
  echo "ok: $screen: $class, $icon_name"

  kill "$program_pid" "$wm" "$xvfb" 2>/dev/null
  wait "$program_pid" "$wm" "$xvfb" 2>/dev/null
done
echo PASS
