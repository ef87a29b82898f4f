#!/usr/bin/env bash
# The test build of the program against the real time service on loopback, in a
# real window under Xvfb: the service time appears and advances one second per
# tick; a confirm (SIGUSR1 clicks 确定) records the shown service time plus one
# second; the window keeps ticking under the success box; a screenshot is saved.
# Usage: end_to_end.sh PROGRAM SERVER SCREENSHOT
set -uo pipefail
. "$(dirname "$0")/../support/testlib.sh"
run_with_own_display "$@"
program=$(realpath "$1") server=$(realpath "$2") screenshot=$(realpath -m "$3")

use_work_folder
fail() { echo "FAIL: $*"; echo "display=${DISPLAY:-}"; cat "$work/program.log" 2>/dev/null; echo "--- ticks"; tail -n 5 "$work/ticks.txt" 2>/dev/null; echo "--- record"; cat "$work/record.txt" 2>/dev/null; exit 1; }

# Time service on a free loopback port, in this machine's zone.
start_server "$work/server.log" "$server" --zone local || fail "the server did not start"
pids+=("$started_pid")
port=$started_port

mkdir "$work/run"
(cd "$work/run" && LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb \
  TIMESYNC_SERVICE_URL="http://127.0.0.1:$port/do.asp" \
  TIMESYNC_TICK_FILE="$work/ticks.txt" TIMESYNC_RECORD_FILE="$work/record.txt" \
  exec "$program") >"$work/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)

fetched() { grep -v '正在努力获取中' "$work/ticks.txt" 2>/dev/null | grep -c ' 秒$'; }
# "2026 年 12 月 15 日  23 时 42 分 36 秒" -> seconds since the epoch (local time)
epoch_of() { date -d "$(sed -E 's/^([0-9]+) 年 ([0-9]+) 月 ([0-9]+) 日  ([0-9]+) 时 ([0-9]+) 分 ([0-9]+) 秒$/\1-\2-\3 \4:\5:\6/' <<<"$1")" +%s; }

fetched_three() { [ "$(fetched)" -ge 3 ]; }
wait_until 30 fetched_three || fail "no service time shown within 30 s"
kill -0 "$program_pid" 2>/dev/null || fail "the program ended: $(cat "$work/program.log")"
[ ! -e "$work/run/temp.txt" ] || fail "temp.txt was left behind"

# Consecutive ticks: exactly one second further each.
mapfile -t shown < <(grep -v '正在努力获取中' "$work/ticks.txt" | cut -d' ' -f3-)
for ((i = 1; i < ${#shown[@]}; i++)); do
  a=$(epoch_of "${shown[i-1]}") b=$(epoch_of "${shown[i]}")
  [ $((b - a)) -eq 1 ] || fail "tick $i: '${shown[i-1]}' -> '${shown[i]}'"
done
# The service answers this machine's time in its own zone: the last tick's
# label against the real clock at that tick (the tick file holds both), not at
# whatever later moment a loaded machine runs this line.
last=$(epoch_of "${shown[-1]}")
now=$(( $(grep -F -- " ${shown[-1]}" "$work/ticks.txt" | tail -n 1 | cut -d' ' -f2) / 1000000000 ))
[ $((last - now)) -le 2 ] && [ $((now - last)) -le 2 ] || fail "service time ${shown[-1]} is not about now"

# Confirm in automatic mode.
kill -USR1 "$program_pid"
wait_for_line "$work/record.txt" '^SetLocalTime' "$program_pid" 30
record=$(grep '^SetLocalTime' "$work/record.txt" | head -n 1)
[ -n "$record" ] || fail "no clock change recorded"
[ "$(grep -c '^SetLocalTime' "$work/record.txt")" -eq 1 ] || fail "more than one clock change"
grep -q '^BroadcastTimeChange' "$work/record.txt" || fail "the desktop was not told"
set_at=$(cut -d' ' -f2 <<<"$record")
# The service time shown at the last tick before the click.
before=$(awk -v t="$set_at" '$1 < t' "$work/ticks.txt" | tail -n 1 | cut -d' ' -f3-)
# The label shows the service's second at the tick's moment, the set value is
# ServerTime + 1 s with the service's milliseconds: within a second of each other.
expected=$(( $(epoch_of "$before") + 1 ))
target=$(cut -d' ' -f3,4 <<<"$record")
target_epoch=$(date -d "${target%.*}" +%s)
[ $((target_epoch - expected)) -le 1 ] && [ $((expected - target_epoch)) -le 1 ] ||
  fail "recorded $target, shown was '$before' (want within 1 s of $(date -d "@$expected" '+%H:%M:%S'))"

# The success box is open; the tick goes on beneath it.
ticks_then=$(wc -l <"$work/ticks.txt")
ticked_twice() { [ "$(wc -l <"$work/ticks.txt")" -ge $((ticks_then + 2)) ]; }
wait_until 10 ticked_twice || fail "the tick stopped under the box"
import -window root "$screenshot" || fail "no screenshot"

# A second confirm closes that box and records once more.
kill -USR1 "$program_pid"
recorded_twice() { [ "$(grep -c '^SetLocalTime' "$work/record.txt")" -ge 2 ]; }
wait_until 30 recorded_twice
[ "$(grep -c '^SetLocalTime' "$work/record.txt")" -eq 2 ] || fail "the second confirm was not recorded once"
echo "PASS: service time '$before' + 1 s recorded as $target; screenshot $screenshot"
