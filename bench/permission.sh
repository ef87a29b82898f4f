#!/usr/bin/env bash
# Accuracy of the clock the real Linux program sets while polkit takes its time
# to answer: the real timesync (clock capability dropped) beside timesync-server
# --zone local --trust-local-clock, with the system bus pointed at a private
# dbus-daemon that holds the tests' stand-in timedated. The stand-in answers each
# SetTime after the given delay (polkit's password prompt), then applies it as
# timedated does and records the clock it would have set; nothing is set.
#   error = clock applied - this machine's time when it is applied.
# Each delay gets the same number of runs, alternating; prints the distribution.
# Usage: bench/permission.sh [build-dir] [runs] [delays ms]   (default build/linux 10 0,3000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
runs=${2:-10}
delays=${3:-0,3000}
for target in ui/qt/timesync server/timesync-server tests/osclock/fake_timedated; do
  [ -x "$build/$target" ] || { echo "build $build/$target first (cmake --build $build --target timesync timesync-server fake_timedated)"; exit 1; }
done
for tool in Xvfb xdotool dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
bench=(python3 bench/timesync_bench.py permission --program "$build/ui/qt/timesync"
       --server "$build/server/timesync-server" --fake-timedated "$build/tests/osclock/fake_timedated"
       --runs "$runs" --delays "$delays")
# The program's service address is built in (127.0.0.1:8086): a network
# namespace of its own keeps that port, and everything the run talks to, ours.
if [ "$(id -u)" = 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${bench[@]}"
fi
exec "${bench[@]}"
