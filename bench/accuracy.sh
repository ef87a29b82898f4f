#!/usr/bin/env bash
# Accuracy of the clock the program sets: the test build (timesync-recording,
# which records the clock targets it is handed and never sets the clock) runs
# offscreen against timesync-server on loopback, this machine's zone. Each run
# starts the program, waits until the service time shows, waits 0.5-3 s at
# random, confirms in automatic mode (SIGUSR1 clicks 确定) and takes
#   error = target handed to the OS clock - this machine's time at that call.
# One server per answer form; runs go in parallel batches; beside each batch
# Debian's htpdate queries the same server (query mode -q only: it sets nothing).
# Prints min, median, mean, max, p95 of the error per form, side by side.
# Usage: bench/accuracy.sh [build-dir] [runs] [parallel]   (default build/linux 100 8)
# Other forms: TIMESYNC_ACCURACY_FORMS="plain=--plain|best=|ms=--shift 0"
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
runs=${2:-100}
parallel=${3:-8}
for target in ui/qt/timesync-recording server/timesync-server; do
  [ -x "$build/$target" ] || { echo "build $build/$target first (cmake --build $build --target timesync-recording timesync-server)"; exit 1; }
done
command -v htpdate >/dev/null || { echo "htpdate is missing (scripts/install-deps)"; exit 1; }
forms=()
IFS='|' read -r -a list <<<"${TIMESYNC_ACCURACY_FORMS:-plain=--plain|best=}"
for f in "${list[@]}"; do forms+=(--form "$f"); done
exec python3 bench/timesync_bench.py accuracy --recording "$build/ui/qt/timesync-recording" \
  --server "$build/server/timesync-server" --runs "$runs" --parallel "$parallel" "${forms[@]}"
