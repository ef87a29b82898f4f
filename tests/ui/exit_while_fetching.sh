#!/usr/bin/env bash
# Leaving the program while its fetch worker is still busy, in a real window
# under Xvfb with a window manager: while the download hangs on a server that
# never answers, and while the worker's notice box is open (退出 clicked, and the
# window closed by the window manager). Each time the program ends at once with
# status 0, and no sanitizer reports anything; with the notice open, temp.txt
# stays (the next run's first step removes it). Every case runs three times.
# Usage: exit_while_fetching.sh PROGRAM SERVER
set -uo pipefail
program=$(realpath "$1") server=$(realpath "$2")

. "$(dirname "$0")/../support/testlib.sh"
use_work_folder
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 40 "$f"; done; exit 1; }

# A display on a free number, and a window manager on it.
start_display "$work/xvfb.log" || fail "Xvfb did not start"
start_window_manager "$work/openbox.log" || fail "openbox did not start"

# A service that takes the request and never answers.
cat >"$work/holder.py" <<'PY'
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print("listening on 127.0.0.1:%d" % s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    print("held", flush=True)
PY
start_listening "$work/holder.log" /usr/bin/python3 "$work/holder.py"
pids+=("$started_pid")
[ -n "$started_port" ] || fail "the holding server did not start"
holder_port=$started_port

# The time service with a notice.
start_server "$work/server.log" "$server" --zone local --notice "服务器通知：退出测试"
pids+=("$started_pid")
[ -n "$started_port" ] || fail "the server did not start"
service_port=$started_port

main_title='^岚舟时间较准器 v1.0$'

# run NAME PORT STAGE HOW: starts the program against PORT, waits for STAGE
# (held: the worker's request is held; notice: the notice box is open), leaves
# by HOW (exit: a click on 退出; close: Alt+F4 to the window manager).
run() {
  local name=$1 port=$2 stage=$3 how=$4
  local dir="$work/run-$name"
  mkdir "$dir"
  local held_before
  held_before=$(grep -c '^held' "$work/holder.log")
  (cd "$dir" && LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb TIMESYNC_SERVICE_URL="http://127.0.0.1:$port/do.asp" \
    TIMESYNC_RECORD_FILE="$work/record.txt" ASAN_OPTIONS=detect_leaks=1 exec "$program") >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  wait_until 20 window_named "$main_title" >/dev/null || fail "$name: no main window"
  local window
  window=$(window_named "$main_title")
  wait_until 20 is_viewable "$window" || fail "$name: the main window is not shown"
  case $stage in
    held) wait_until 20 sh -c "[ \$(grep -c '^held' '$work/holder.log') -gt $held_before ]" ||
            fail "$name: the download never reached the server" ;;
    notice) wait_until 20 window_named '^提示$' >/dev/null || fail "$name: no notice box"
            [ -e "$dir/temp.txt" ] || fail "$name: no temp.txt while the notice is open" ;;
  esac
  # On a loaded machine the window manager can be slow to give the window the
  # keyboard, and an Alt+F4 sent before it did goes nowhere: the command is
  # given again while the program has not ended, for up to 30 s in all.
  local attempt
  for attempt in 1 2 3 4 5 6; do
    case $how in
      exit)
        # 退出 at (333, 310) size 75 x 25 in the window's client area.
        xdotool mousemove --window "$window" 370 322 click 1 ;;
      close)
        xdotool windowactivate --sync "$window" 2>/dev/null
        xdotool key --clearmodifiers alt+F4 ;;
    esac
    wait_until 5 has_ended "$pid" && break
  done
  has_ended "$pid" || fail "$name: the program did not end within 30 s"
  wait "$pid"
  local status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status"
  if grep -qE 'Sanitizer|runtime error' "$work/$name.log"; then fail "$name: a sanitizer report"; fi
  if [ "$stage" = notice ]; then
    [ -e "$dir/temp.txt" ] || fail "$name: temp.txt was deleted on the way out"
  fi
  echo "ok: $name"
}

for i in 1 2 3; do
  run "held-exit-$i" "$holder_port" held exit
  run "held-close-$i" "$holder_port" held close
  run "notice-exit-$i" "$service_port" notice exit
  run "notice-close-$i" "$service_port" notice close
done
echo "PASS"
