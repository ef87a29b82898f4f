#!/usr/bin/env bash
# timesync-server started as systemd starts it from timesync-server.socket: a
# passed listening socket is served (its address printed, its connections
# spread over the threads), a second instance that binds the port itself still fails
# with status 2, and a passed descriptor the server cannot listen on, or
# --listen beside a passed socket, is a start error with status 2 and a clear
# message, before anything is served. Sockets named "roughtime" (one UDP and
# one listening TCP socket on the same port, as timesync-roughtime.socket
# passes them) serve Roughtime beside the HTTP socket, each checked as the
# HTTP one is.
# Usage: socket_activation.sh SERVER PASS_SOCKET ROUGHTIME_QUERY
set -euo pipefail
. "$(dirname "$0")/../support/testlib.sh"
server=$1 pass_socket=$2 roughtime_query=$3
use_work_folder
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- ${f##*/}"; tail -n 8 "$f"; }; done >&2
  exit 1
}

passed_address() {  # log -> the address pass_socket bound for descriptor 3
  sed -n 's/^pass_socket: 3 tcp6\{0,1\} \(.*\)$/\1/p' "$1" | head -n 1
}

# 1. A passed socket, IPv4 and IPv6, served by three threads.
for kind in tcp tcp6; do
  log=$work/served-$kind.log
  "$pass_socket" "$kind" -- "$server" --trust-local-clock --threads 3 >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_for_line "$log" '^listening on ' "$pid" || fail "$kind: the server did not start on the passed socket"
  address=$(passed_address "$log")
  [ -n "$address" ] || fail "$kind: pass_socket reported no address"
  grep -qxF "listening on $address" "$log" || fail "$kind: the server does not print the passed socket's address $address"
  for _ in 1 2 3 4 5 6; do
    code=$(curl -s -o "$work/answer" -w '%{http_code}' --max-time 10 "http://$address/do.asp") || true
    [ "$code" = 200 ] || fail "$kind: /do.asp on the passed socket answered '$code'"
    grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' "$work/answer" || fail "$kind: /do.asp: $(head -c 80 "$work/answer")"
  done
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://$address/health") || true
  [ "$code" = 200 ] || fail "$kind: /health on the passed socket answered '$code'"
  # A second instance binding the same address itself: refused, never a share of the port.
  status=0
  second=$(timeout 20 "$server" --listen "$address" 2>&1) || status=$?
  [ "$status" = 2 ] || fail "$kind: a second instance on $address ended with $status: $second"
  [[ $second == *"address already in use"* ]] || fail "$kind: a second instance said: $second"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$kind: the socket-activated server ended with $status after SIGTERM"
  echo "$kind: served on the passed socket $address; a second instance there ends with status 2"
done

# 2. Variables meant for another process (LISTEN_PID not the server's): descriptor
# 3 is not taken, and --listen is used as without them.
log=$work/other-pid.log
"$pass_socket" --pid 1 tcp -- "$server" --trust-local-clock --listen 127.0.0.1:0 >"$log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for_line "$log" '^listening on ' "$pid" || fail "with another process's LISTEN_PID the server did not start"
address=$(passed_address "$log")
listening=$(sed -n 's/^listening on //p' "$log")
[ -n "$address" ] && [ "$listening" != "$address" ] || fail "the server took a socket passed to pid 1 ($listening)"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://$listening/do.asp")" = 200 ] ||
  fail "the server does not answer on its own --listen address $listening"
kill -TERM "$pid"
wait "$pid" || fail "the server with another process's LISTEN_PID did not end cleanly"
echo "LISTEN_PID of another process: ignored, --listen bound"

# 3. Roughtime sockets beside the HTTP one: both served, the Roughtime
# answers valid under the key's public half, over UDP and TCP.
key=$work/roughtime-key.pem
openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null
chmod 600 "$key"
public=$("$server" --roughtime-key "$key" --print-roughtime-public-key)
log=$work/roughtime.log
"$pass_socket" tcp udp=roughtime tcp:same=roughtime -- "$server" --trust-local-clock --roughtime-key "$key" >"$log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for_line "$log" '^listening on ' "$pid" || fail "with Roughtime sockets the server did not start"
http=$(passed_address "$log")
udp=$(sed -n 's/^pass_socket: 4 udp \(.*\)$/\1/p' "$log" | head -n 1)
grep -qxF "roughtime on $udp (UDP and TCP)" "$log" || fail "the server does not print the passed Roughtime address $udp"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://$http/do.asp")" = 200 ] ||
  fail "/do.asp is not answered beside Roughtime"
for transport in udp tcp; do
  "$roughtime_query" "$transport" "$udp" "$public" >"$work/query-$transport" 2>&1 ||
    fail "Roughtime over $transport on the passed socket: $(cat "$work/query-$transport")"
done
kill -TERM "$pid"
wait "$pid" || fail "the server with Roughtime sockets did not end cleanly"
echo "Roughtime sockets passed: answered over UDP and TCP on $udp, /do.asp on $http"

# 4. What the server refuses to serve: status 2, a message naming what was
# passed, nothing listening.
while IFS='|' read -r kinds options expected; do
  [ -n "$kinds" ] || continue
  read -r -a kind_list <<<"$kinds"
  read -r -a option_list <<<"$options"
  for k in "${!option_list[@]}"; do [ "${option_list[$k]}" != KEY ] || option_list[$k]=$key; done
  status=0
  out=$(timeout 20 "$pass_socket" "${kind_list[@]}" -- "$server" --trust-local-clock "${option_list[@]}" 2>&1) || status=$?
  [ "$status" = 2 ] || fail "passed '$kinds' ${options:+with $options }: status $status, not 2: $out"
  grep -qF "timesync-server: $expected" <<<"$out" || fail "passed '$kinds': the message is not '$expected': $out"
  ! grep -q '^listening on' <<<"$out" || fail "passed '$kinds': the server listened: $out"
  echo "refused, status 2: $kinds${options:+ with $options}"
done <<'EOF'
udp||the descriptor 3 systemd passed is a datagram (UDP) socket
unix||the descriptor 3 systemd passed is a local (AF_UNIX) socket
unlistened||the descriptor 3 systemd passed is a stream socket that is not listening
file||the descriptor 3 systemd passed is not a socket
closed||cannot take the sockets systemd passed (LISTEN_FDS)
tcp tcp||systemd passed 2 sockets; timesync-server serves one
tcp udp||systemd passed 2 sockets; timesync-server serves one
tcp|--listen 127.0.0.1:0|--listen cannot be used with a socket passed by systemd
udp=roughtime tcp:same=roughtime||systemd passed Roughtime sockets, but no --roughtime-key FILE was given
tcp=roughtime|--roughtime-key KEY|systemd passed Roughtime sockets without a UDP one
unix=roughtime|--roughtime-key KEY|the descriptor 3 systemd passed as 'roughtime' is a local (AF_UNIX) socket
file=roughtime|--roughtime-key KEY|the descriptor 3 systemd passed as 'roughtime' is not a socket
udp=roughtime unlistened=roughtime|--roughtime-key KEY|the descriptor 4 systemd passed as 'roughtime' is a stream socket that is not listening
udp=roughtime udp=roughtime|--roughtime-key KEY|the descriptor 4 systemd passed as 'roughtime' is a second UDP socket
udp=roughtime tcp:same=roughtime|--roughtime-key KEY --roughtime-listen 127.0.0.1:0|--roughtime-listen cannot be used with Roughtime sockets passed by systemd
tcp tcp udp=roughtime|--roughtime-key KEY|systemd passed 2 sockets; timesync-server serves one
EOF
echo PASS
