#!/usr/bin/env bash
# The keyboard while the main window's box is open, in a real window under a
# window manager (openbox): a click on the main window beside the box leaves
# the keyboard with the box, so that Enter or Esc then closes it; with it
# closed, the keys reach the main window again (Enter on 确定 opens the next
# box). The box is the one 确定 opens after the clock change (recorded, never
# made). Four rounds, Enter and Esc by turns, in one run of the program.
# Usage: box_keeps_the_keyboard.sh PROGRAM SERVER
set -uo pipefail
program=$(realpath "$1") server=$(realpath "$2")

. "$(dirname "$0")/../support/testlib.sh"
use_work_folder
fail() {
  echo "FAIL: $*"
  [ -z "${DISPLAY:-}" ] || import -window root "$work/desktop.png" 2>/dev/null
  for f in "$work"/*.log; do echo "--- $f"; tail -n 40 "$f"; done
  [ -z "${SCREENSHOT_DIR:-}" ] || cp "$work/desktop.png" "$SCREENSHOT_DIR/box-keeps-the-keyboard.png" 2>/dev/null
  exit 1
}

start_display "$work/xvfb.log" || fail "Xvfb did not start"
start_window_manager "$work/openbox.log" || fail "openbox did not start"
start_server "$work/server.log" "$server" --zone local
pids+=("$started_pid")
[ -n "$started_port" ] || fail "the server did not start"

mkdir "$work/run"
(cd "$work/run" && LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb TIMESYNC_SERVICE_URL="http://127.0.0.1:$started_port/do.asp" \
  TIMESYNC_TICK_FILE="$work/ticks.txt" TIMESYNC_RECORD_FILE="$work/record.txt" exec "$program") >"$work/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)

main_title='^岚舟时间较准器 v1.0$'
wait_until 20 window_named "$main_title" >/dev/null || fail "no main window"
window=$(window_named "$main_title")
wait_until 20 is_viewable "$window" || fail "the main window is not shown"
fetched() { grep -v '正在努力获取中' "$work/ticks.txt" 2>/dev/null | grep -q ' 秒$'; }
wait_until 30 fetched || fail "no service time shown"

open_box() { box=$(xdotool search --onlyvisible --name '^提示$' 2>/dev/null | head -n 1); [ -n "$box" ]; }
box_closed() { ! is_viewable "$box"; }
main_has_keyboard() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ]; }
box_has_keyboard() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$box" ]; }
ticked_twice_since() { [ "$(wc -l <"$work/ticks.txt")" -ge $(($1 + 2)) ]; }
recorded() { [ "$(grep -c '^SetLocalTime' "$work/record.txt" 2>/dev/null)" -ge "$1" ]; }

# 确定 at (333, 272) size 75 x 25 in the window's client area; the box opens
# over the window's middle, and (380, 250) is beside it, right of the time picker.
xdotool mousemove --window "$window" 370 284 click 1
round=0
for key in Return Escape Return Escape; do
  round=$((round + 1))
  wait_until 30 recorded "$round" || fail "round $round: no clock change recorded"
  wait_until 20 open_box || fail "round $round: no box after 确定"
  wait_until 20 box_has_keyboard || fail "round $round: the box did not get the keyboard when it opened"
  ticks=$(wc -l <"$work/ticks.txt")
  xdotool mousemove --window "$window" 380 250 click 1
  # The window manager's answer to the click and the program's to that come in
  # their own time; two ticks later the program has taken them all.
  wait_until 10 ticked_twice_since "$ticks" || fail "round $round: the tick stopped under the box"
  wait_until 10 box_has_keyboard
  xdotool key "$key"
  wait_until 10 box_closed ||
    fail "round $round: $key did not close the box after a click on the main window" \
         "(the keyboard is with $(xdotool getwindowfocus), the box is $box, the main window $window)"
  # The main window takes keys again: Enter on 确定, which kept the focus
  # within the window, confirms once more and opens the next round's box.
  [ "$round" -lt 4 ] || break
  wait_until 10 main_has_keyboard || fail "round $round: the main window did not get the keyboard back"
  xdotool key Return
done
kill -0 "$program_pid" 2>/dev/null || fail "the program ended"
[ "$(grep -c '^SetLocalTime' "$work/record.txt")" -eq 4 ] || fail "not four clock changes recorded"
echo PASS
