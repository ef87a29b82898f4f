#!/usr/bin/env bash
# nginx (deploy/nginx/timesync.conf) before three timesync-server instances on
# loopback: every answer through it is a correct one, over HTTP and HTTPS, while
# one instance refuses to serve (its clock unsynchronized) and after another
# one is killed in the middle of a load run; with none able to serve, a 503.
# Usage: failover.sh SERVER
set -euo pipefail
server=$1
work=$(mktemp -d)
source "$(dirname "$0")/cluster.sh"
trap 'stop_all; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do echo "--- ${f##*/} (last lines)"; tail -n 5 "$f"; done >&2
  exit 1
}

serving=("${trust_option[@]}" --zone UTC --shift 0 --charset utf-8)
start_instance a "${serving[@]}"
start_instance b "${serving[@]}"
# c trusts the kernel's word on the clock: on a machine whose clock is not
# synchronized (this one) it answers /do.asp with 503.
start_instance c --zone UTC --shift 0 --charset utf-8
c_health=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${instance_port[c]}/health")
start_front --per-address 1000 a b c
http="http://127.0.0.1:$front_port"
https="https://127.0.0.1:$front_tls_port"

# 1. Thirty requests one after another, over HTTP and over HTTPS: every one 200.
for base in "$http" "$https"; do
  urls=()
  for _ in $(seq 30); do urls+=(-o /dev/null "$base/do.asp"); done
  codes=$(curl -s --cacert "$work/cert.pem" -w '%{http_code}\n' "${urls[@]}" | sort | uniq -c | tr -s ' ')
  [ "$codes" = " 30 200" ] || fail "answers through $base: $codes"
done
if [ "$c_health" = 503 ]; then
  # The access log is flushed every second.
  wait_until 10 grep -q '^200 /do.asp upstream .*503, 200$' "$work/access.log" || true
  passed=$(grep -c '^200 /do.asp upstream .*503, 200$' "$work/access.log" || true)
  [ "$passed" -gt 0 ] ||
    fail "no request was passed on from the unsynchronized instance: $(sort "$work/access.log" | uniq -c)"
  echo "passed on from the instance that answered 503: $passed requests"
else
  echo "note: instance c serves here (/health $c_health): passing on a 503 is not exercised"
fi

# 2. The answer keeps the instance's no-cache headers, and has one Date.
headers=$(curl -s -D - -o /dev/null "$http/do.asp" | tr -d '\r')
for h in 'Cache-Control: no-store, no-cache' 'Pragma: no-cache' 'Expires: 0'; do
  grep -qix "$h" <<<"$headers" || fail "no '$h' through nginx: $headers"
done
[ "$(grep -ic '^Date: ' <<<"$headers")" = 1 ] || fail "not one Date header: $headers"

# 3. The time through the front is the time: within a second (a loaded machine).
python3 "$(dirname "$0")/time_error.py" "$http/do.asp" --seconds 2 --max-error-ms 1000 ||
  fail "time through nginx"

# 4. Load through the front; instance a is killed half-way. At most the requests
# in flight on it when it died may fail (one per connection), and nginx passes
# even those on.
connections=16
wrk_counting -t1 -c$connections -d8s --timeout 10s "$http/do.asp" >"$work/wrk.out" 2>&1 &
wrk_pid=$!
served() { grep -c '"GET /do.asp"' "$work/$1.log" || true; }  # request lines in its log
# Half-way: once instance a has answered a share of the load.
a_busy() { [ "$(served a)" -ge 500 ]; }
wait_until 5 a_busy || true
a_served=$(served a)
kill -KILL "${instance_pid[a]}"
wait "${instance_pid[a]}" 2>/dev/null || true
b_served=$(served b)
wait "$wrk_pid" || fail "wrk: $(cat "$work/wrk.out")"
cat "$work/wrk.out"
ok=$(awk '$1 == "status" && $2 ~ /^2/ { n += $3 } END { print n + 0 }' "$work/wrk.out")
bad=$(awk '$1 == "status" && $2 !~ /^2/ { n += $3 } END { print n + 0 }' "$work/wrk.out")
sockets=$(awk '$1 == "errors" { print $3 + $5 + $7 + $11 }' "$work/wrk.out")
echo "answered 2xx: $ok, other status: $bad, socket errors: $sockets"
[ "$a_served" -gt 0 ] || fail "instance a served nothing before it was killed"
[ "$(served b)" -gt "$b_served" ] || fail "instance b served nothing after a was killed"
[ "$ok" -gt 100 ] || fail "only $ok requests answered in 8 s"
[ $((bad + sockets)) -le $connections ] || fail "$bad bad answers and $sockets socket errors (limit $connections)"
kill -0 "$front_pid" || fail "nginx ended"

# 5. b killed too: only c is left. Where it refuses (its clock unsynchronized),
# every client gets a 503 with Retry-After, whichever instance it met last;
# never nginx's own 502.
kill -KILL "${instance_pid[b]}"
wait "${instance_pid[b]}" 2>/dev/null || true
expected=200
[ "$c_health" = 503 ] && expected=503
for _ in $(seq 10); do
  answer=$(curl -s -D - -o /dev/null "$http/do.asp" | tr -d '\r')
  [[ $answer == "HTTP/1.1 $expected "* ]] || fail "with only c left: $answer"
  [ "$expected" = 200 ] || grep -q '^Retry-After: ' <<<"$answer" || fail "503 without Retry-After: $answer"
done
echo "with one instance left: $expected"
echo "PASS"
