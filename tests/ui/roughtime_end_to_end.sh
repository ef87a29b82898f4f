#!/usr/bin/env bash
# The test build against the real time service and the Roughtime test peer on
# loopback, in a real window under Xvfb (TIMESYNC_ROUGHTIME names the peer):
# - the peer signs a time 60 s ahead of the service's: the worker warns, and a
#   confirm in 自动较准 (SIGUSR1 clicks 确定) shows its own warning and records
#   no clock change;
# - the peer agrees with the service: the confirm records the change as
#   without Roughtime.
# Usage: roughtime_end_to_end.sh PROGRAM SERVER PEER
set -uo pipefail
. "$(dirname "$0")/../support/testlib.sh"
run_with_own_display "$@"
program=$(realpath "$1") server=$(realpath "$2") peer=$(realpath "$3")

use_work_folder
fail() { echo "FAIL: $*"; cat "$work"/program-*.log 2>/dev/null; echo "--- record"; cat "$work"/record-*.txt 2>/dev/null; exit 1; }

start_server "$work/server.log" "$server" --zone local || fail "the server did not start"
pids+=("$started_pid")
service_url="http://127.0.0.1:$started_port/do.asp"

# start_peer NAME OPTIONS...: the peer on a free port; sets peer_entry.
start_peer() {
  local name=$1
  shift
  "$peer" --port 0 "$@" >"$work/peer-$name.log" 2>&1 &
  pids+=($!)
  wait_for_line "$work/peer-$name.log" '^ready$' $! 30 || fail "the peer $name did not start"
  peer_entry="127.0.0.1:$(sed -n 3p "$work/peer-$name.log")=$(sed -n 1p "$work/peer-$name.log")"
}

# run_program NAME: the test build with the peer of peer_entry; sets program_pid.
run_program() {
  local name=$1
  mkdir "$work/run-$name"
  (cd "$work/run-$name" && LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb TIMESYNC_SERVICE_URL="$service_url" \
    TIMESYNC_ROUGHTIME="$peer_entry" TIMESYNC_TICK_FILE="$work/ticks-$name.txt" \
    TIMESYNC_RECORD_FILE="$work/record-$name.txt" exec "$program") >"$work/program-$name.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
}

boxes_open() { xdotool search --onlyvisible --name '^提示$' 2>/dev/null | wc -l; }
at_least_boxes() { [ "$(boxes_open)" -ge "$1" ]; }
shows_service_time() { grep -v '正在努力获取中' "$work/ticks-$1.txt" 2>/dev/null | grep -q ' 秒$'; }
recorded() { grep -q '^SetLocalTime' "$work/record-$1.txt" 2>/dev/null; }

# 60 s apart: the worker's warning, then the confirm's; nothing recorded.
start_peer ahead --mode truthful --shift 60
run_program ahead
wait_until 30 shows_service_time ahead || fail "60 s off: no service time shown"
wait_until 30 at_least_boxes 1 || fail "60 s off: the worker showed no warning"
kill -USR1 "$program_pid"
wait_until 30 at_least_boxes 2 || fail "60 s off: the confirm showed no box"
kill -0 "$program_pid" 2>/dev/null || fail "60 s off: the program ended"
! recorded ahead || fail "60 s off: a clock change was recorded"
kill "$program_pid"

# Agreeing: the confirm records the change. A confirm while the check is still
# pending shows its box and sets nothing, so a second click follows if the
# first recorded nothing.
start_peer agreeing --mode truthful
run_program agreeing
wait_until 30 shows_service_time agreeing || fail "agreeing: no service time shown"
kill -USR1 "$program_pid"
if ! wait_until 10 recorded agreeing; then
  kill -USR1 "$program_pid"
  wait_until 30 recorded agreeing || fail "agreeing: no clock change recorded"
fi
[ "$(boxes_open)" -le 1 ] || fail "agreeing: more boxes than the confirm's"
echo "PASS: 60 s off refused and unrecorded; agreeing recorded $(grep '^SetLocalTime' "$work/record-agreeing.txt" | head -n 1)"
