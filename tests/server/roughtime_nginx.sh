#!/usr/bin/env bash
# deploy/nginx/timesync-roughtime.conf, rewritten only for loopback ports, as
# a real nginx front of three instances that sign with the same key: every
# Roughtime request over UDP and TCP through it is answered validly under the
# one public key, the requests spread over all three; with one instance
# killed the others still answer (nginx leaves the dead one out after its
# failed tries).
# Usage: roughtime_nginx.sh SERVER ROUGHTIME_QUERY
set -euo pipefail
. "$(dirname "$0")/../support/testlib.sh"
server=$1 roughtime_query=$2
conf="$(dirname "$0")/../../deploy/nginx/timesync-roughtime.conf"
module=/usr/lib/nginx/modules/ngx_stream_module.so
use_work_folder
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- ${f##*/}"; tail -n 5 "$f"; }; done >&2
  exit 1
}
[ -e "$module" ] || fail "nginx's stream module is not installed (apt install libnginx-mod-stream)"

key=$work/key.pem
openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null
chmod 600 "$key"
public=$("$server" --roughtime-key "$key" --print-roughtime-public-key)
declare -a rt_ports http_ports instance_pids
for i in 0 1 2; do
  start_server "$work/instance$i.log" "$server" --roughtime-key "$key" --roughtime-listen 127.0.0.1:0 ||
    fail "instance $i did not start"
  instance_pids[$i]=$started_pid
  pids+=("$started_pid")
  http_ports[$i]=$started_port
  rt_ports[$i]=$(sed -n 's/^roughtime on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/instance$i.log")
  [ -n "${rt_ports[$i]}" ] || fail "instance $i printed no Roughtime address"
done
front=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
awk -v ports="${rt_ports[*]}" -v front="$front" '
  BEGIN { n = split(ports, port, " ") }
  /^ *server [^ ]+:2002 max_fails=/ { if (++upstream > n) next; sub(/server [^ ]+/, "server 127.0.0.1:" port[upstream]); print; next }
  /^ *listen \[::\]:2002/ { next }
  /^ *listen 2002 udp;/ { sub(/2002/, "127.0.0.1:" front); found["udp"]++ }
  /^ *listen 2002;/ { sub(/2002/, "127.0.0.1:" front); found["tcp"]++ }
  /proxy_responses 1;/ { found["responses"]++ }
  { print }
  END {
    if (upstream != n) { print "timesync-roughtime.conf: not one upstream line per instance" > "/dev/stderr"; exit 1 }
    split("udp tcp responses", need, " ")
    for (i in need) if (found[need[i]] != 1) { print "timesync-roughtime.conf: no single " need[i] " line" > "/dev/stderr"; exit 1 }
  }' "$conf" >"$work/roughtime.conf" || fail "the configuration could not be rewritten for loopback"
cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
load_module $module;
events { worker_connections 1024; }
include $work/roughtime.conf;
NGINX
nginx -p "$work/" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
wait_until 60 "$roughtime_query" tcp "127.0.0.1:$front" "$public" 2 >/dev/null || fail "nginx does not pass Roughtime on"

# Every request answered validly, over both transports.
for n in $(seq 30); do
  for transport in udp tcp; do
    "$roughtime_query" "$transport" "127.0.0.1:$front" "$public" 10 >"$work/query.out" 2>&1 ||
      fail "request $n over $transport through nginx: $(cat "$work/query.out")"
  done
done
answers() { curl -s "http://127.0.0.1:$1/metrics" | awk '/^timesync_roughtime_answers_total/ { s += $2 } END { print s + 0 }'; }
for i in 0 1 2; do
  count=$(answers "${http_ports[$i]}")
  [ "$count" -gt 0 ] || fail "instance $i answered nothing through nginx"
  echo "instance $i: $count answers"
done

# One instance killed: after nginx's tries at it, every request answered again.
kill -KILL "${instance_pids[0]}"
wait "${instance_pids[0]}" 2>/dev/null || true
for n in $(seq 10); do "$roughtime_query" udp "127.0.0.1:$front" "$public" 2 >/dev/null 2>&1 || true; done
# Over UDP nginx learns of the dead instance only from a datagram refused: once
# its fail_timeout has passed (a slow, loaded run) it tries it again with one
# client's datagram, which goes unanswered (up to max_fails of them, in each
# of its two workers). A client tries again, as a Roughtime client does; over
# TCP nginx itself goes on to the next instance.
udp_answered() {
  local try
  for try in 1 2 3; do
    "$roughtime_query" udp "127.0.0.1:$front" "$public" 10 >"$work/query.out" 2>&1 && return 0
  done
  return 1
}
for n in $(seq 20); do
  udp_answered || fail "with an instance killed, request $n over udp, tried three times: $(cat "$work/query.out")"
  "$roughtime_query" tcp "127.0.0.1:$front" "$public" 10 >"$work/query.out" 2>&1 ||
    fail "with an instance killed, request $n over tcp: $(cat "$work/query.out")"
done
echo "one instance killed: the others answer every request"
echo PASS
