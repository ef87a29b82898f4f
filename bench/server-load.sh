#!/usr/bin/env bash
# Load on the time service: wrk against timesync-server's /do.asp and, in the same
# run, against nginx and h2o serving a static file of the same bytes, all on
# loopback with the same threads and connections, the runs interleaved. Prints
# requests/s, p50, p99 and the ratio to the faster of the two.
# Usage: bench/server-load.sh [build-dir]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
server="$build/server/timesync-server"
[ -x "$server" ] || { echo "build $server first (cmake --build --preset linux)"; exit 1; }
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null
command -v nginx >/dev/null || apt-get install -y -qq nginx >/dev/null
command -v h2o >/dev/null || apt-get install -y -qq h2o >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
      [ -f "$work/h2o.pid" ] && kill "$(cat "$work/h2o.pid")" 2>/dev/null; rm -rf "$work"' EXIT

# wrk's connections all come from 127.0.0.1: the per-address cap is lifted for them.
"$server" --listen 127.0.0.1:0 --trust-local-clock --max-connections-per-address 100000 \
  >"$work/server.log" 2>&1 &  # its request log goes to a file too
for _ in $(seq 100); do grep -q 'listening on' "$work/server.log" && break; sleep 0.05; done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/server.log" | head -1)
curl -s "http://127.0.0.1:$port/do.asp" >"$work/do.asp"
# A port the kernel just handed out, so no client socket holds it.
nport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www"
cp "$work/do.asp" "$work/www/do.asp"
cat >"$work/nginx.conf" <<NGINX
daemon on;
pid $work/nginx.pid;
worker_processes auto;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  # One log line per request, as timesync-server writes one to its standard output.
  access_log $work/access.log;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nport; root $work/www; default_type text/plain; }
}
NGINX
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work"
hport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/h2o.conf" <<H2O
# As the caller (root here): h2o otherwise turns to nobody, who cannot write the work folder.
user: $(id -un)
listen: { host: 127.0.0.1, port: $hport }
num-threads: $(nproc)
pid-file: $work/h2o.pid
error-log: $work/h2o-error.log
hosts:
  default:
    paths: { /: { file.dir: $work/www } }
    access-log: $work/h2o-access.log
H2O
h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$hport/do.asp" >/dev/null && break; sleep 0.05; done
sleep 0.3

echo "answer: $(wc -c <"$work/do.asp") bytes; threads 2; 10 s per run"
printf '%-16s %6s %12s %10s %10s\n' server conns requests/s p50 p99
run() {  # name url conns
  local out rps p50 p99
  out=$(wrk -t2 -c"$3" -d10s --latency "$2" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-16s %6s %12s %10s %10s\n' "$1" "$3" "$rps" "$p50" "$p99"
  echo "$rps" >"$work/rps-$1-$3"
}
best() {  # the faster of nginx and h2o at $1 connections, as "name rps"
  awk -v n="$(cat "$work/rps-nginx-$1")" -v h="$(cat "$work/rps-h2o-$1")" \
    'BEGIN { if (n >= h) print "nginx", n; else print "h2o", h }'
}
for c in 100 1000; do
  # Interleaved, so that a neighbour's load falls on all three alike.
  for round in 1 2; do
    run timesync-server "http://127.0.0.1:$port/do.asp" "$c"
    run nginx "http://127.0.0.1:$nport/do.asp" "$c"
    run h2o "http://127.0.0.1:$hport/do.asp" "$c"
  done
  read -r name rps < <(best "$c")
  awk -v a="$(cat "$work/rps-timesync-server-$c")" -v b="$rps" -v c="$c" -v n="$name" \
    'BEGIN { printf "ratio at %d connections (last round): %.2f of %s, the faster\n", c, a / b, n }'
done
