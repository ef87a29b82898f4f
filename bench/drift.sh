#!/usr/bin/env bash
# No drift over time: the test build of the program (timesync-recording, which
# records clock targets and never sets the clock) runs offscreen for 10 minutes
# against timesync-server on loopback (its default answer, this machine's zone);
# at every tick the shown service time is compared with the true time of that
# tick. Prints the deviation at the start and at the end, min/max, a linear fit
# slope in ms/hour, and the ticks handled against the seconds elapsed.
# Usage: bench/drift.sh [build-dir] [seconds]   (default build/linux, 600)
# Extra server options: TIMESYNC_DRIFT_SERVER_ARGS="--plain" bench/drift.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
seconds=${2:-600}
for target in ui/qt/timesync-recording server/timesync-server; do
  [ -x "$build/$target" ] || { echo "build $build/$target first (cmake --build $build --target timesync-recording timesync-server)"; exit 1; }
done
exec python3 bench/timesync_bench.py drift --recording "$build/ui/qt/timesync-recording" \
  --server "$build/server/timesync-server" --seconds "$seconds" --server-args "${TIMESYNC_DRIFT_SERVER_ARGS:-}"
