#!/usr/bin/env bash
# A computer whose clock is years off (faketime: 2010-01-01): its HTTPS fetch
# of the service fails, since no certificate is valid yet by that clock; over
# plain HTTP the service time, checked against the Roughtime test peer's
# signed time, is trusted all the same (both differ from the clock by the same
# years), and a confirm in 自动较准 records the change to the real time.
# Usage: roughtime_wrong_clock.sh PROGRAM SERVER PEER
set -uo pipefail
. "$(dirname "$0")/../support/testlib.sh"
run_with_own_display "$@"
program=$(realpath "$1") server=$(realpath "$2") peer=$(realpath "$3")
# faketime's library in the program's own process (faketime(1) would stand
# between the script and it, and SIGUSR1 would end faketime).
libfaketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
# In the AddressSanitizer build, the sanitizer's runtime is no longer the first
# library loaded once libfaketime is preloaded; it only warns of that.
wrong_clock=(env LD_PRELOAD="$libfaketime" FAKETIME='@2010-01-01 00:00:00'
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")

use_work_folder
fail() { echo "FAIL: $*"; cat "$work"/*.log 2>/dev/null; echo "--- record"; cat "$work/record.txt" 2>/dev/null; exit 1; }

[ "$("${wrong_clock[@]}" date -u +%Y)" = 2010 ] || fail "faketime does not move the clock of its program"

# HTTPS, with a certificate valid from now: fetched by the real clock, refused by the wrong one.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null || fail "no certificate"
start_server "$work/tls-server.log" "$server" --zone local --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" ||
  fail "the HTTPS server did not start"
pids+=("$started_pid")
https_url="https://127.0.0.1:$started_port/do.asp"
curl -sf --cacert "$work/cert.pem" -o /dev/null "$https_url" || fail "HTTPS with the real clock failed"
if "${wrong_clock[@]}" curl -sSf --cacert "$work/cert.pem" -o /dev/null "$https_url" 2>"$work/curl.txt"; then
  fail "HTTPS with the clock in 2010 succeeded"
fi
grep -qi 'not yet valid' "$work/curl.txt" || fail "HTTPS in 2010 failed otherwise: $(cat "$work/curl.txt")"

# Plain HTTP and the truthful peer, the program's clock in 2010.
start_server "$work/server.log" "$server" --zone local || fail "the server did not start"
pids+=("$started_pid")
"$peer" --port 0 --mode truthful >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for_line "$work/peer.log" '^ready$' $! 30 || fail "the peer did not start"
peer_entry="127.0.0.1:$(sed -n 3p "$work/peer.log")=$(sed -n 1p "$work/peer.log")"

mkdir "$work/run"
(cd "$work/run" && LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb TIMESYNC_SERVICE_URL="http://127.0.0.1:$started_port/do.asp" \
  TIMESYNC_ROUGHTIME="$peer_entry" TIMESYNC_TICK_FILE="$work/ticks.txt" TIMESYNC_RECORD_FILE="$work/record.txt" \
  exec "${wrong_clock[@]}" "$program") >"$work/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)

shows_service_time() { grep -v '正在努力获取中' "$work/ticks.txt" 2>/dev/null | grep -q ' 秒$'; }
recorded() { grep -q '^SetLocalTime' "$work/record.txt" 2>/dev/null; }
boxes_open() { xdotool search --onlyvisible --name '^提示$' 2>/dev/null | wc -l; }
wait_until 30 shows_service_time || fail "no service time shown"
kill -USR1 "$program_pid"
if ! wait_until 10 recorded; then
  kill -USR1 "$program_pid"  # the first confirm came while the check was pending
  wait_until 30 recorded || fail "no clock change recorded: $(boxes_open) box(es) open"
fi
# The program's clock was in 2010 (real=, ns) and the change recorded is to the
# real time (utc=, µs).
record=$(grep '^SetLocalTime' "$work/record.txt" | head -n 1)
utc=$(sed -n 's/.* utc=\([0-9]*\) .*/\1/p' <<<"$record")
real=$(sed -n 's/.* real=\([0-9]*\) .*/\1/p' <<<"$record")
[ -n "$utc" ] && [ -n "$real" ] || fail "no utc or real in the record"
[ "$(date -u -d "@$((real / 1000000000))" +%Y)" = 2010 ] || fail "the program's clock was not in 2010: $record"
now=$(date +%s)
[ $((utc / 1000000 - now)) -le 5 ] && [ $((now - utc / 1000000)) -le 5 ] ||
  fail "the change recorded is not to the real time (utc=$utc, now=$now)"
echo "PASS: HTTPS refused in 2010; the signed time trusted the service time; recorded $(grep '^SetLocalTime' "$work/record.txt" | head -n 1)"
