#!/usr/bin/env bash
# The shipped program reads no command line: started with Qt's own options
# (-display of a display that does not exist, -platform of none) it opens its
# window on $DISPLAY as without them. Never confirmed; CAP_SYS_TIME dropped.
# Usage: ignores_its_arguments.sh PROGRAM WITHOUT-CLOCK-CAPABILITY
set -uo pipefail
program=$(realpath "$1")
without_clock=$(realpath "$2")

. "$(dirname "$0")/../support/testlib.sh"
use_work_folder
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }

start_display "$work/xvfb.log" || fail "Xvfb did not start"
mkdir -m 0700 "$work/run"

for args in "-display :70" "-platform nonexistent -style nonexistent" "--help"; do
  read -ra argv <<<"$args"
  env XDG_RUNTIME_DIR="$work/run" HOME="$work" LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb \
    "$without_clock" "$program" "${argv[@]}" >"$work/program.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
  shown() { window=$(window_named '岚舟时间较准器') && is_viewable "$window"; }
  wait_while_running "$program_pid" 30 shown || fail "'$args': no window (the program ended or never showed it)"
  kill -0 "$program_pid" 2>/dev/null || fail "'$args': the program ended"
  echo "ok: '$args': the window shows on $DISPLAY"
  kill "$program_pid" 2>/dev/null
  wait "$program_pid" 2>/dev/null
done
echo PASS
