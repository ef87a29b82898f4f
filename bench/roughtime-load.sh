#!/usr/bin/env bash
# Load on timesync-server's Roughtime side: UDP requests kept in flight from
# one socket (bench/roughtime_load) for a while, the answers counted and one in
# 256 checked; in the same run, how many Ed25519 signatures one core makes a
# second (openssl speed), which is what one signature per request would allow.
# Prints answers/s, the server's CPU time, answers per CPU-second of the
# server, the mean batch and the ratio to the signatures/s.
# Usage: bench/roughtime-load.sh [build-dir] [seconds] [outstanding]   (default build/linux 10 256)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
seconds=${2:-10}
outstanding=${3:-256}
server="$build/server/timesync-server"
load="$build/bench/roughtime_load"
[ -x "$server" ] && [ -x "$load" ] ||
  { echo "build $server and $load first (cmake --build $build --target timesync-server roughtime_load)"; exit 1; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
chmod 600 "$work/key.pem"
public=$("$server" --roughtime-key "$work/key.pem" --print-roughtime-public-key)

signs=$(openssl speed -seconds 3 ed25519 2>/dev/null | awk '/Ed25519/ && NF >= 4 { print $(NF-1) }' | tail -n 1)

"$server" --listen 127.0.0.1:0 --trust-local-clock --threads 1 --roughtime-key "$work/key.pem" \
  --roughtime-listen 127.0.0.1:0 >"$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/server.log" && break; sleep 0.05; done
rt=$(sed -n 's/^roughtime on \([^ ]*\) .*/\1/p' "$work/server.log")
http=$(sed -n 's/^listening on //p' "$work/server.log")
ticks=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(cpu)
result=$("$load" "$rt" "$seconds" "$outstanding" "$public")
after=$(cpu)
metrics=$(curl -s "http://$http/metrics")
batches=$(sed -n 's/^timesync_roughtime_batch_size_count //p' <<<"$metrics")
requests=$(sed -n 's/^timesync_roughtime_batch_size_sum //p' <<<"$metrics")
read -r _ answers _ took _ valid _ checked _ <<<"$result"
awk -v a="$answers" -v t="$took" -v c=$((after - before)) -v hz="$ticks" -v s="$signs" -v b="$batches" \
    -v r="$requests" -v v="$valid" -v k="$checked" -v o="$outstanding" 'BEGIN {
  cpu = c / hz
  printf "Ed25519 signatures/s on one core (openssl speed): %.0f\n", s
  printf "Roughtime over UDP, %d in flight: %d answers in %.1f s = %.0f answers/s (%d of %d checked valid)\n", o, a, t, a / t, v, k
  printf "server CPU time: %.2f s; answers per CPU-second: %.0f\n", cpu, (cpu > 0 ? a / cpu : 0)
  printf "mean batch: %.1f requests per signature\n", (b > 0 ? r / b : 0)
  printf "answers per CPU-second / signatures per second: %.1fx\n", (cpu > 0 && s > 0 ? a / cpu / s : 0)
}'
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
