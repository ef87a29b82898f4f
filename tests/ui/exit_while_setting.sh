#!/usr/bin/env bash
# 退出 while a clock change is under way (the recording clock made slow, as a
# permission prompt is): the program ends at once with status 0, and the change
# is not half made: the record holds no change (it had not been made yet).
# Usage: exit_while_setting.sh PROGRAM SERVER
set -uo pipefail
. "$(dirname "$0")/../support/testlib.sh"
run_with_own_display "$@"
program=$(realpath "$1") server=$(realpath "$2")

use_work_folder
fail() { echo "FAIL: $*"; cat "$work/program.log" 2>/dev/null; echo "--- record"; cat "$work/record.txt" 2>/dev/null; exit 1; }

start_server "$work/server.log" "$server" --zone local || fail "the server did not start"
pids+=("$started_pid")
port=$started_port

mkdir "$work/run"
(cd "$work/run" && LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb \
  TIMESYNC_SERVICE_URL="http://127.0.0.1:$port/do.asp" TIMESYNC_RECORD_DELAY_MS=60000 \
  TIMESYNC_TICK_FILE="$work/ticks.txt" TIMESYNC_RECORD_FILE="$work/record.txt" \
  exec "$program") >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")

fetched() { grep -v '正在努力获取中' "$work/ticks.txt" 2>/dev/null | grep -q ' 秒$'; }
wait_while_running "$program_pid" 30 fetched || fail "no service time shown within 30 s"
window=$(window_named '岚舟时间较准器') || fail "no window"

kill -USR1 "$program_pid"  # 确定
wait_for_line "$work/record.txt" '^SetLocalTimeBegins ' "$program_pid" 30 || fail "the change did not begin"
xdotool mousemove --window "$window" 370 322 click 1  # 退出
wait_until 15 has_ended "$program_pid" || fail "still running 15 s after 退出 (the change takes 60 s)"
wait "$program_pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
! grep -q '^SetLocalTime ' "$work/record.txt" || fail "a change recorded after the program was told to end"
echo PASS
