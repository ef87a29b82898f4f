#!/usr/bin/env bash
# nginx (deploy/nginx/timesync.conf) before three timesync-server instances on
# loopback: every answer through it is a correct one, over HTTP and HTTPS, while
# one instance refuses to serve (its clock unsynchronized) and after another
# one is killed in the middle of a load run; with none able to serve, a 503.
# Its TLS offers only the AEAD suites with forward secrecy, in its own order;
# with its own per-client limits, a client asking for the time too often gets
# 429, and one dripping a request body is closed within seconds.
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

# 6. TLS: each suite of the list is agreed when the client offers it alone
# (the test certificate is ECDSA), the front's order wins over the client's,
# and nothing else is agreed, even by a client that offers anything
# (@SECLEVEL=0).
agreed() {  # s_client options... -> the suite agreed, or (NONE)
  local out
  out=$(openssl s_client -connect "127.0.0.1:$front_tls_port" "$@" </dev/null 2>/dev/null) || true
  sed -n 's/^New, [^,]*, Cipher is //p' <<<"$out" | head -n 1
}
for suite in ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305; do
  [ "$(agreed -tls1_2 -cipher "$suite")" = "$suite" ] || fail "TLS 1.2 $suite refused: $(agreed -tls1_2 -cipher "$suite")"
done
for suite in TLS_AES_128_GCM_SHA256 TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256; do
  [ "$(agreed -tls1_3 -ciphersuites "$suite")" = "$suite" ] || fail "TLS 1.3 $suite refused"
done
order=ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256
[ "$(agreed -tls1_2 -cipher "$order")" = ECDHE-ECDSA-AES128-GCM-SHA256 ] ||
  fail "the client's order won: $(agreed -tls1_2 -cipher "$order")"
for suite in ECDHE-ECDSA-AES128-SHA ECDHE-ECDSA-AES256-SHA384 ECDHE-ECDSA-AES128-CCM ECDHE-ECDSA-AES128-CCM8 \
             ECDHE-ECDSA-CAMELLIA128-SHA256 ECDHE-ECDSA-ARIA128-GCM-SHA256 ECDHE-ECDSA-NULL-SHA; do
  got=$(agreed -tls1_2 -cipher "$suite:@SECLEVEL=0")
  [ "$got" = "(NONE)" ] || fail "TLS 1.2 $suite agreed ($got)"
done
for suite in TLS_AES_128_CCM_SHA256 TLS_AES_128_CCM_8_SHA256; do
  got=$(agreed -tls1_3 -ciphersuites "$suite")
  [ "$got" = "(NONE)" ] || fail "TLS 1.3 $suite agreed ($got)"
done
got=$(agreed -tls1_1 -cipher 'ALL:@SECLEVEL=0')
[ "$got" = "(NONE)" ] || fail "TLS 1.1 agreed ($got)"
echo "TLS: the AEAD suites with forward secrecy only, in the front's order"

# 7. The front with its own per-client limits (not raised for a load
# generator), before one new instance.
kill "$front_pid"
wait "$front_pid" 2>/dev/null || true
start_instance d "${serving[@]}"
start_front d
http="http://127.0.0.1:$front_port"
# /do.asp: the burst at once, then the rate; the rest 429.
burst=$(sed -n 's/^ *limit_req zone=timesync_time_requests burst=\([0-9]*\).*/\1/p' "$deploy_conf")
rate=$(sed -n 's/^limit_req_zone .*zone=timesync_time_requests:.* rate=\([0-9]*\)r\/s;/\1/p' "$deploy_conf")
[ -n "$burst" ] && [ -n "$rate" ] || fail "no limit_req burst or rate for /do.asp in $deploy_conf"
start=$(date +%s.%N)
wrk_counting -t1 -c4 -d2s "$http/do.asp" >"$work/wrk-limited.out" 2>&1 || fail "wrk: $(cat "$work/wrk-limited.out")"
seconds=$(echo "$(date +%s.%N) - $start" | bc)
ok=$(awk '$1 == "status" && $2 == 200 { n += $3 } END { print n + 0 }' "$work/wrk-limited.out")
limited=$(awk '$1 == "status" && $2 == 429 { n += $3 } END { print n + 0 }' "$work/wrk-limited.out")
other=$(awk '$1 == "status" && $2 != 200 && $2 != 429 { n += $3 } END { print n + 0 }' "$work/wrk-limited.out")
most=$(echo "$burst + 1 + $rate * ($seconds + 1)" | bc | cut -d. -f1)
echo "/do.asp from one address in ${seconds}s: $ok answered, $limited refused with 429 (burst $burst, $rate/s: at most $most)"
[ "$ok" -ge "$burst" ] && [ "$ok" -le "$most" ] || fail "$ok answered"
[ "$limited" -gt 0 ] && [ "$other" = 0 ] || fail "$limited refused with 429, $other other answers"
# A request body, dripped a byte every half second: refused at once, and the
# connection closed within seconds, not held for as long as it drips.
for framing in 'Content-Length: 4000' 'Transfer-Encoding: chunked'; do
  python3 - "$front_port" "$framing" <<'PY' || fail "the front held a dripped body ($framing)"
import socket, sys, time
port, framing = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"POST /do.asp HTTP/1.1\r\nHost: localhost\r\n{framing}\r\n\r\n".encode())
start, answer = time.monotonic(), b""
s.settimeout(0.5)
try:
    while time.monotonic() - start < 60:
        s.sendall(b"1")
        try:
            data = s.recv(4096)
        except socket.timeout:
            continue
        if not data:
            break
        answer += data
except (BrokenPipeError, ConnectionResetError):
    pass
held = time.monotonic() - start
status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
print(f"{framing}: '{status}', closed after {held:.1f} s")
sys.exit(0 if held < 20 and status.split(" ")[1:2] in (["400"], ["413"]) else 1)
PY
done
kill -0 "$front_pid" || fail "nginx ended"
echo "PASS"
