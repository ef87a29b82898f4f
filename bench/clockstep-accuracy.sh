#!/usr/bin/env bash
# Accuracy of a clock change through the Windows clock step, under Wine, with
# no permission delay and with a 3 s stand-in for the UAC prompt. The test
# program win32_clockstep_tests is its own clock step (with a stand-in delay
# and a record of each SetLocalTime call, test-only parts); each run takes the
# true local time at the click as the target, starts the step by "runas"
# (which Wine runs without asking) and takes
#   error = the step's final SetLocalTime target - the local time at that call.
# Wine's SetLocalTime takes a change under half a second and sets nothing;
# every process runs with the clock capability dropped.
# Usage: bench/clockstep-accuracy.sh [build-dir] [runs]   (default build/windows 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}
runs=${2:-20}
exe=$build/tests/win32/win32_clockstep_tests.exe
[ -f "$exe" ] || { echo "build $exe first (cmake --build --preset windows --target win32_clockstep_tests)"; exit 1; }
export WINEPREFIX=${WINEPREFIX:-$PWD/$build/wineprefix}
exec tests/osclock/without-clock-capability scripts/wine-run "$exe" --bench "$runs"
