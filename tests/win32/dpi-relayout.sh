#!/usr/bin/env bash
# The window at the screen's scale under Wine: for each LogPixels the prefix's
# user setting is changed and the program started; the driver checks the layout
# at that DPI, then after WM_DPICHANGED to another scale. The prefix is the
# test's own copy (WINEPREFIX); its setting is put back to 96 at the end.
#   dpi-relayout.sh DRIVER PROGRAM
set -euo pipefail
driver=$1 program=$2
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run
set_dpi() {  # a process reads the setting when it starts
  "$wine_run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null
}
trap 'set_dpi 96' EXIT
if [ -n "${TIMESYNC_DISPLAY_FILE:-}" ]; then
  DISPLAY=$(cat "$TIMESYNC_DISPLAY_FILE")
  export DISPLAY
fi
status=0
# start-up DPI, then the DPI of the screen it is moved to
for run in "96 144" "120 96" "144 192" "192 120"; do
  read -r start moved <<<"$run"
  set_dpi "$start"
  echo "== LogPixels $start, then WM_DPICHANGED to $moved"
  "$wine_run" "$driver" "$program" "$start" "$moved" || status=1
done
exit "$status"
