#!/usr/bin/env bash
# What the Roughtime check costs at start: the test build (offscreen) against
# timesync-server on loopback, without Roughtime, with a truthful Roughtime test
# peer and with one that never answers. Per run, from the program's start:
#   shown   the first tick that shows the service time (TIMESYNC_TICK_FILE)
#   ticks   how many ticks came before it (still 正在努力获取中)
#   judged  the first confirm (SIGUSR1, repeated) that records a change, i.e.
#           the verdict in (truthful peer and no Roughtime only)
# Prints the median of each, in ms, per configuration.
# Usage: bench/roughtime-start.sh [build-dir] [runs]   (default build/linux 10)
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
runs=${2:-10}
program=$build/ui/qt/timesync-recording server=$build/server/timesync-server
peer=$build/tests/support/roughtime-test-peer
for f in "$program" "$server" "$peer"; do
  [ -x "$f" ] || { echo "build $f first (--target timesync-recording timesync-server roughtime-test-peer)"; exit 1; }
done
. tests/support/testlib.sh
use_work_folder
start_server "$work/server.log" "$server" --zone local || exit 1
pids+=("$started_pid")
url="http://127.0.0.1:$started_port/do.asp"
declare -A lists=([none]="")
for mode in truthful silent; do
  "$peer" --port 0 --mode "$mode" >"$work/peer-$mode.log" 2>&1 &
  pids+=($!)
  wait_for_line "$work/peer-$mode.log" '^ready$' $! 30 || exit 1
  lists[$mode]="127.0.0.1:$(sed -n 3p "$work/peer-$mode.log")=$(sed -n 1p "$work/peer-$mode.log")"
done
now_ns() { python3 -c 'import time; print(time.monotonic_ns())'; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }

for config in none truthful silent; do
  : >"$work/shown" >"$work/ticks" >"$work/judged"
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/t.txt" "$work/r.txt"
    start=$(now_ns)
    (cd "$work" && QT_QPA_PLATFORM=offscreen TIMESYNC_SERVICE_URL="$url" TIMESYNC_ROUGHTIME="${lists[$config]}" \
      TIMESYNC_TICK_FILE="$work/t.txt" TIMESYNC_RECORD_FILE="$work/r.txt" exec "$program") >"$work/program.log" 2>&1 &
    pid=$!
    shown() { grep -qv '正在努力获取中' "$work/t.txt" 2>/dev/null; }
    wait_until 30 shown || { echo "$config: no service time"; cat "$work/program.log"; exit 1; }
    at=$(grep -v '正在努力获取中' "$work/t.txt" | head -n 1 | cut -d' ' -f1)
    echo $(((at - start) / 1000000)) >>"$work/shown"
    grep -c '正在努力获取中' "$work/t.txt" >>"$work/ticks"
    if [ "$config" != silent ]; then
      recorded() { grep -q '^SetLocalTime' "$work/r.txt" 2>/dev/null; }
      click() { recorded || kill -USR1 $pid; recorded; }
      wait_until 30 click
      at=$(grep '^SetLocalTime' "$work/r.txt" | head -n 1 | cut -d' ' -f2)
      [ -n "$at" ] && echo $(((at - start) / 1000000)) >>"$work/judged"
    fi
    kill $pid; wait $pid 2>/dev/null
  done
  printf '%-9s shown %5s ms  ticks before %s  first recorded confirm %5s ms\n' "$config" \
    "$(median <"$work/shown")" "$(median <"$work/ticks")" "$(median <"$work/judged")"
done
