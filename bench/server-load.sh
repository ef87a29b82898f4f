#!/usr/bin/env bash
# Load on the time service beside its peers. Every server answers GET /do.asp
# with the same bytes (timesync-server's answer: its 25-byte body and, as near
# as each allows, its header set) and runs on the same N CPUs (taskset) with N
# threads or workers; wrk -t4 runs on other CPUs. The servers:
#   timesync-server  (one log line per request, to a file)
#   nginx            stock: a static file, one unbuffered log write per request
#   nginx-tuned      open_file_cache, access_log buffer=64k flush=1s
#   nginx-return     tuned, the answer from memory (return 200 "...")
#   h2o              a static file, its access log
#   ceiling          bench/ceiling.c: an epoll loop writing the fixed bytes, nothing else
# Each row runs in rounds, the servers interleaved in each (in turn first), and
# shows the medians over the rounds of each server's requests/s and p99, and of
# the per-round ratios of timesync-server to each peer. Then the memory row:
# resident memory per idle keep-alive connection after one request (plain and
# TLS) and after they closed, for timesync-server, nginx and h2o.
#
# Usage: bench/server-load.sh [build-dir]   (default build/linux)
#   BENCH_QUICK=1     one round of four rows, fewer idle connections (a few minutes)
#   BENCH_SECONDS=S   seconds per wrk run (5; quick: 3)
#   BENCH_ROUNDS=R    rounds (4; quick: 1)
# Needs wrk, nginx, h2o, cc, python3, openssl, taskset (scripts/install-deps)
# and at least 8 CPUs for the 4-thread row (N + 4 CPUs for N threads).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
server="$build/server/timesync-server"
[ -x "$server" ] || { echo "build $server first (cmake --build --preset linux --target timesync-server)"; exit 1; }
for tool in wrk nginx h2o cc python3 openssl taskset curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps"; exit 1; }
done
quick=${BENCH_QUICK:-0}
if [ "$quick" = 1 ]; then seconds=${BENCH_SECONDS:-3}; rounds=${BENCH_ROUNDS:-1}; plain_idle=2000; tls_idle=500
else seconds=${BENCH_SECONDS:-5}; rounds=${BENCH_ROUNDS:-4}; plain_idle=10000; tls_idle=2000; fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
cpus=$(nproc)
wrk_cpus="$((cpus - 4))-$((cpus - 1))"
peers=(nginx nginx-tuned nginx-return h2o ceiling)
servers=(timesync-server "${peers[@]}")

work=$(mktemp -d)
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  local f master masters=()
  for f in "$work"/*/nginx.pid; do
    [ -f "$f" ] && master=$(cat "$f") && masters+=("$master") && kill "$master" 2>/dev/null
  done
  for p in "${pids[@]}" "${masters[@]}"; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
  rm -f "$work"/*/nginx.pid
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_http() {  # url: until it answers 200, at most 10 s (a certificate of our own for https)
  for _ in $(seq 200); do curl -sfk --noproxy '*' -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "no answer from $1"; tail -n 3 "$work"/*/error.log "$work"/*/out.log 2>/dev/null; exit 1
}
raw_answer() {  # port request-header-lines: the bytes of the answer
  python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(("GET /do.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sys.argv[2] + "\r\n").encode())
data = b""
while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 25:
    data += s.recv(4096)
sys.stdout.buffer.write(data)
PY
}

# The answer's bytes, from a timesync-server started for that alone.
mkdir -p "$work/www" "$work/tmp"
cc -O2 -Wall -Wextra -Werror -pthread bench/ceiling.c -o "$work/ceiling"
port=$(free_port)
"$server" --listen "127.0.0.1:$port" --trust-local-clock >"$work/first.log" 2>&1 &
pids+=($!)
wait_http "http://127.0.0.1:$port/do.asp"
raw_answer "$port" "" >"$work/keep.bin"
raw_answer "$port" $'Connection: close\r\n' >"$work/close.bin"
stop_all
python3 - "$work" <<'PY'
import sys
data = open(sys.argv[1] + "/keep.bin", "rb").read()
head, body = data.split(b"\r\n\r\n", 1)
open(sys.argv[1] + "/www/do.asp", "wb").write(body)
# nginx's return takes the body as a quoted string.
open(sys.argv[1] + "/body.conf", "w").write(body.decode().replace("\r", "\\r").replace("\n", "\\n"))
PY
body_conf=$(cat "$work/body.conf")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

declare -A port_of
nginx_conf() {  # name port workers kind(stock|tuned|return) [tls-port]
  local dir="$work/$1" log location=""
  mkdir -p "$dir"
  log="access_log $dir/access.log;"
  [ "$4" = stock ] || log="access_log $dir/access.log combined buffer=64k flush=1s;
  open_file_cache max=64 inactive=60s; open_file_cache_valid 60s;"
  [ "$4" = return ] && location="location = /do.asp { return 200 \"$body_conf\"; }"
  local tls=""
  [ -n "${5:-}" ] && tls="server { listen 127.0.0.1:$5 ssl; ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem; root $work/www; }"
  cat >"$dir/nginx.conf" <<NGINX
daemon on;
# Workers as the caller, as h2o below: nobody could not read the work folder.
user $(id -un);
pid $dir/nginx.pid;
worker_processes $3;
worker_rlimit_nofile $(ulimit -n);
error_log $dir/error.log;
events { worker_connections $(ulimit -n); }
http {
  $log
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_timeout 600s;
  # timesync-server's header set: its type, no validators or ranges, its three cache fields.
  server_tokens off; etag off; max_ranges 0;
  types { } default_type "text/plain; charset=GBK";
  add_header Cache-Control "no-store, no-cache"; add_header Pragma no-cache; add_header Expires 0;
  add_header Last-Modified "";
  server { listen 127.0.0.1:$2; root $work/www; $location }
  $tls
}
NGINX
}
h2o_conf() {  # port threads [tls-port]
  local tls=""
  [ -n "${3:-}" ] && tls="    listen: { host: 127.0.0.1, port: $3, ssl: { certificate-file: $work/cert.pem,
      key-file: $work/key.pem, ocsp-update-interval: 0 } }"
  mkdir -p "$work/h2o"
  cat >"$work/h2o/h2o.conf" <<H2O
# As the caller (root here): h2o otherwise turns to nobody, who cannot write the work folder.
user: $(id -un)
listen: { host: 127.0.0.1, port: $1 }
num-threads: $2
max-connections: 65536
http1-request-timeout: 600
pid-file: $work/h2o/h2o.pid
error-log: $work/h2o/error.log
server-name: timesync-server
file.etag: OFF
file.mime.settypes: { "text/plain; charset=GBK": [".asp"] }
hosts:
  default:
$tls
    header.unset: accept-ranges
    paths:
      /:
        file.dir: $work/www
        header.set: "cache-control: no-store, no-cache"
        header.merge: "pragma: no-cache"
        header.append: "expires: 0"
        header.unset: last-modified
    access-log: $work/h2o/access.log
H2O
}

# Starts every server on CPUs 0..N-1 with N threads or workers.
start_all() {  # N
  local n=$1 on="0-$(($1 - 1))" name kind
  for name in "${servers[@]}"; do port_of[$name]=$(free_port); done
  taskset -c "$on" "$server" --listen "127.0.0.1:${port_of[timesync-server]}" --threads "$n" --trust-local-clock \
    --max-connections-per-address 100000 >"$work/timesync-server.log" 2>&1 &
  pids+=($!)
  for name in nginx nginx-tuned nginx-return; do
    case $name in nginx) kind=stock ;; *) kind=${name#nginx-} ;; esac
    nginx_conf "$name" "${port_of[$name]}" "$n" "$kind"
    taskset -c "$on" nginx -c "$work/$name/nginx.conf" -p "$work/$name"
  done
  h2o_conf "${port_of[h2o]}" "$n"
  taskset -c "$on" h2o -c "$work/h2o/h2o.conf" >"$work/h2o/out.log" 2>&1 &
  pids+=($!)
  taskset -c "$on" "$work/ceiling" "${port_of[ceiling]}" "$n" "$work/keep.bin" "$work/close.bin" >/dev/null &
  pids+=($!)
  for name in "${servers[@]}"; do wait_http "http://127.0.0.1:${port_of[$name]}/do.asp"; done
}

# One wrk run; appends "row server round rps p50 p99 timeouts errors" to the results.
run() {  # row-label server round conns mode(keep|close)
  local url="http://127.0.0.1:${port_of[$2]}/do.asp" header=()
  [ "$5" = close ] && header=(-H "Connection: close")
  taskset -c "$wrk_cpus" wrk -t4 -c"$4" -d"${seconds}s" --timeout 2s --latency "${header[@]}" "$url" \
    >"$work/wrk.out" 2>&1 || true
  python3 - "$work/wrk.out" "$1" "$2" "$3" >>"$work/results" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
def ms(v):
    n, unit = re.match(r"([\d.]+)(us|ms|s)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
timeouts = int(errors.group(4)) if errors else 0
other = sum(int(errors.group(i)) for i in (1, 2, 3)) if errors else 0
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
other += int(bad.group(1)) if bad else 0
print("\t".join(sys.argv[2:5] + [str(rps), str(p50), str(p99), str(timeouts), str(other)]))
PY
  tail -1 "$work/results" | awk -F'\t' '{ printf "  %-30s %-16s round %s %10.0f req/s  p50 %8.2f ms  p99 %8.2f ms  timeouts %s  errors %s\n", $1, $2, $3, $4, $5, $6, $7, $8 }'
}

row() {  # label conns mode
  local r k i
  for r in $(seq "$rounds"); do
    for k in $(seq 0 $((${#servers[@]} - 1))); do
      i=$(((k + r - 1) % ${#servers[@]}))
      run "$1" "${servers[$i]}" "$r" "$2" "$3"
    done
  done
}

# Rows: threads, connections, keep-alive or a new connection per request
# (wrk sends "Connection: close"; the 5,000 of them are the storm).
if [ "$quick" = 1 ]; then
  plan=("1 100 keep" "1 100 close" "2 1000 keep" "2 5000 close")
else
  plan=("1 10 keep" "1 100 keep" "1 1000 keep" "1 5000 keep" "1 100 close"
        "2 100 keep" "2 1000 keep" "2 5000 keep" "2 100 close" "2 5000 close" "4 1000 keep")
fi
echo "answer: $(wc -c <"$work/keep.bin") bytes ($(wc -c <"$work/www/do.asp")-byte body); wrk -t4 on CPUs $wrk_cpus;" \
  "$seconds s per run, $rounds round(s); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
current=0
for entry in "${plan[@]}"; do
  read -r n conns mode <<<"$entry"
  if [ $((n + 4)) -gt "$cpus" ]; then echo "  $n threads: skipped, $cpus CPUs"; continue; fi
  if [ "$n" != "$current" ]; then stop_all; start_all "$n"; current=$n; sleep 0.5; fi
  if [ "$mode" = keep ]; then label="$n thr, $conns conns, keep-alive"
  elif [ "$conns" -ge 5000 ]; then label="$n thr, $conns conns, storm"
  else label="$n thr, $conns conns, conn/request"; fi
  row "$label" "$conns" "$mode"
done
stop_all
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/results" "${servers[@]}" <<'PY'
import statistics, sys
from collections import OrderedDict
rows = OrderedDict()
for line in open(sys.argv[1]):
    label, server, rnd, rps, p50, p99, timeouts, other = line.rstrip("\n").split("\t")
    rows.setdefault(label, {}).setdefault(server, {})[rnd] = (float(rps), float(p99), int(timeouts), int(other))
servers = sys.argv[2:]
peers = servers[1:]
print("\nrequests/s (median of the rounds); x: median of the per-round ratios timesync-server / peer")
print(f"{'':30}{'timesync':>10}" + "".join(f"{p:>19}" for p in peers))
for label, by in rows.items():
    ts = by["timesync-server"]
    cells = []
    for p in peers:
        ratios = [ts[r][0] / by[p][r][0] for r in ts if r in by[p] and by[p][r][0] > 0]
        cells.append(f"{statistics.median(v[0] for v in by[p].values()):>11.0f} x{statistics.median(ratios):<6.2f}")
    print(f"{label:30}{statistics.median(v[0] for v in ts.values()):>10.0f}" + "".join(f"{c:>19}" for c in cells))
print("\np99 ms (median of the rounds); t/o: wrk time-outs (2 s), summed over the rounds; err: other errors")
print(f"{'':30}" + "".join(f"{s[:15]:>17}" for s in servers))
for label, by in rows.items():
    cells = []
    for s in servers:
        v = by[s].values()
        cell = f"{statistics.median(x[1] for x in v):.2f}"
        t, e = sum(x[2] for x in v), sum(x[3] for x in v)
        if t or e:
            cell += f" t/o {t}" + (f" err {e}" if e else "")
        cells.append(cell)
    print(f"{label:30}" + "".join(f"{c:>17}" for c in cells))
PY

# Memory: each server alone, 2 threads, plain then TLS.
echo
echo "memory (2 threads or workers): resident KiB per idle keep-alive connection after one request," \
  "and KiB above the start after they closed"
printf '  %-16s %10s %12s %12s %10s %12s %12s\n' server start "$plain_idle plain" "after close" start \
  "$tls_idle TLS" "after close"
memory() {  # name port tls-port pids...
  local name=$1 port=$2 tport=$3 plain tls
  shift 3
  plain=$(python3 bench/idle_rss.py --port "$port" --pids "$*" --connections "$plain_idle")
  tls=$(python3 bench/idle_rss.py --port "$tport" --pids "$*" --connections "$tls_idle" --tls)
  read -r a b c <<<"$plain"
  read -r d e f <<<"$tls"
  printf '  %-16s %10s %12s %12s %10s %12s %12s\n' "$name" "$a" "$b" "$c" "$d" "$e" "$f"
}
p=$(free_port); t=$(free_port)
taskset -c 0-1 "$server" --listen "127.0.0.1:$p" --threads 2 --trust-local-clock --idle-timeout 600 \
  --max-connections-per-address 100000 >"$work/mem-plain.log" 2>&1 &
pids+=($!); sp=$!
taskset -c 0-1 "$server" --listen "127.0.0.1:$t" --threads 2 --trust-local-clock --idle-timeout 600 \
  --max-connections-per-address 100000 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
  --max-tls-connections 100000 >"$work/mem-tls.log" 2>&1 &
pids+=($!); st=$!
wait_http "http://127.0.0.1:$p/do.asp"
wait_http "https://127.0.0.1:$t/do.asp"
# The plain and the TLS figures from two processes of the same program.
plain=$(python3 bench/idle_rss.py --port "$p" --pids "$sp" --connections "$plain_idle")
tls=$(python3 bench/idle_rss.py --port "$t" --pids "$st" --connections "$tls_idle" --tls)
read -r a b c <<<"$plain"; read -r d e f <<<"$tls"
printf '  %-16s %10s %12s %12s %10s %12s %12s\n' timesync-server "$a" "$b" "$c" "$d" "$e" "$f"
stop_all
p=$(free_port); t=$(free_port)
nginx_conf nginx "$p" 2 stock "$t"
taskset -c 0-1 nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
wait_http "http://127.0.0.1:$p/do.asp"
wait_http "https://127.0.0.1:$t/do.asp"
master=$(cat "$work/nginx/nginx.pid")
memory nginx "$p" "$t" "$master" $(pgrep -P "$master")
kill "$master"; while kill -0 "$master" 2>/dev/null; do sleep 0.05; done; rm -f "$work/nginx/nginx.pid"
p=$(free_port); t=$(free_port)
h2o_conf "$p" 2 "$t"
taskset -c 0-1 h2o -c "$work/h2o/h2o.conf" >"$work/h2o/out.log" 2>&1 &
pids+=($!); hp=$!
wait_http "http://127.0.0.1:$p/do.asp"
wait_http "https://127.0.0.1:$t/do.asp"
memory h2o "$p" "$t" "$hp"
stop_all
