#!/usr/bin/env bash
# Several timesync-server instances behind nginx (deploy/nginx/timesync.conf),
# all on loopback: requests/s through the front, and what clients see when an
# instance dies under load (SIGKILL, a crash) or is stopped (SIGTERM, a restart)
# in the middle of a wrk run: answers by status, socket errors, and the time
# error of answers sampled meanwhile against this machine's clock.
# Usage: bench/failover.sh [server-binary]   (default build/linux/server/timesync-server)
#   SECONDS_PER_RUN (default 20), CONNECTIONS (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/linux/server/timesync-server}")
[ -x "$server" ] || { echo "build $server first (cmake --build --preset linux)"; exit 1; }
seconds=${SECONDS_PER_RUN:-20}
connections=${CONNECTIONS:-100}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work=$(mktemp -d)
source tests/deploy/cluster.sh
trap 'stop_all; rm -rf "$work"' EXIT

# Every instance answers UTC without shift, so that its line 1 is comparable
# with this machine's clock.
serving=("${trust_option[@]}" --zone UTC --shift 0 --charset utf-8)
threads=()
"$server" --help | grep -q -- --threads && threads=(--threads 1)

report() {  # label wrk-output time-error-output
  awk -v label="$1" '
    $1 == "Requests/sec:" { rps = $2 }
    $1 == "status" { status = status " " $2 ":" $3 }
    $1 == "errors" { errors = $3 + $5 + $7 + $11 }
    $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
    END { printf "%-22s %10s %9s %9s  statuses%s  socket errors %d\n", label, rps, p50, p99, status, errors }' "$2"
  [ -n "${3:-}" ] && sed 's/^/    time error: /' "$3"
  return 0
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the runs"
echo "server: $server ${serving[*]} ${threads[*]}"
printf '%-22s %10s %9s %9s\n' run requests/s p50 p99

# One instance on one thread, wrk straight at it: what one core of an instance serves.
start_instance solo "${serving[@]}" "${threads[@]}"
wrk -t1 -c"$connections" -d"$seconds"s --latency -s tests/deploy/statuses.lua \
  "http://127.0.0.1:${instance_port[solo]}/do.asp" >"$work/solo.out" 2>&1
report "1 instance, direct" "$work/solo.out"
kill "${instance_pid[solo]}"

run_through_front() {  # label signal
  local name
  stop_all
  cluster_pids=()
  for name in a b c; do start_instance "$name" "${serving[@]}" "${threads[@]}"; done
  start_front --per-address 60000 a b c
  python3 tests/deploy/time_error.py "http://127.0.0.1:$front_port/do.asp" \
    --seconds "$seconds" --interval 0.05 >"$work/time.out" 2>"$work/time.err" &
  local sampler=$!
  wrk_through_front -t2 -c"$connections" -d"$seconds"s --latency >"$work/front.out" 2>&1 &
  local load=$!
  if [ -n "$2" ]; then
    sleep $((seconds / 2))
    kill "-$2" "${instance_pid[a]}"
  fi
  wait "$load"
  wait "$sampler" || true
  report "$1" "$work/front.out" "$work/time.out"
  sleep 1.2  # nginx writes its access log every second
  echo "    passed on to another instance by nginx: $(awk '$4 ~ /,/' "$work/access.log" | wc -l) requests"
}
run_through_front "3 behind nginx" ""
run_through_front "3, one SIGKILLed" KILL
run_through_front "3, one SIGTERMed" TERM
echo "(wrk -t2 -c$connections, ${seconds} s a run; nginx 2 workers; the instance is stopped half-way)"
