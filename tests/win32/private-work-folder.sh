#!/usr/bin/env bash
# The shipped TimeSync.exe started (as from Explorer) in a folder that holds a
# temp.txt of the user's, as Downloads may: it keeps its own temp.txt in
# TimeSync in the user's temporary folder, where the stale one it finds is the
# one it removes, and leaves the user's file as it was. Never confirmed; Wine
# runs without CAP_SYS_TIME.
#   private-work-folder.sh WORK PROGRAM     (WINEPREFIX and TIMESYNC_DISPLAY_FILE set)
set -uo pipefail
work=$1 program=$2
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run
. "$(dirname "$0")/../support/testlib.sh"
fail() { echo "FAIL: $*"; tail -n 20 "$work/program.log" 2>/dev/null; exit 1; }
export DISPLAY=${DISPLAY:-$(cat "$TIMESYNC_DISPLAY_FILE")}

rm -rf "$work"
mkdir -p "$work/Downloads"
# A name of its own, so that the end below takes no other test's program.
exe=TimeSyncInDownloads.exe
cp "$program" "$work/Downloads/$exe"
printf "the user's own notes\r\n" >"$work/Downloads/temp.txt"

# The user's temporary folder as Wine sees it, on the host.
temporary=$("$wine_run" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
own=$("$wine_run" winepath -u "$temporary\\TimeSync" 2>/dev/null | tr -d '\r')
[ -n "$own" ] || fail "no temporary folder in the prefix ($temporary)"
rm -rf "$own"
mkdir -p "$own"
printf 'stale answer' >"$own/temp.txt"

stale_removed() { [ "$(cat "$own/temp.txt" 2>/dev/null)" != "stale answer" ]; }

(cd "$work/Downloads" && exec "$wine_run" "$work/Downloads/$exe") >"$work/program.log" 2>&1 &
program_pid=$!
trap '"$wine_run" taskkill /f /im "$exe" >/dev/null 2>&1; wait "$program_pid" 2>/dev/null' EXIT

wait_while_running "$program_pid" 60 stale_removed ||
  fail "the stale temp.txt in $own was not removed (the program's own folder was not used)"
[ "$(cat "$work/Downloads/temp.txt" 2>/dev/null)" = "the user's own notes"$'\r' ] ||
  fail "the user's temp.txt in the folder the program started in was changed or removed"
kill -0 "$program_pid" 2>/dev/null || fail "the program ended on its own"
"$wine_run" taskkill /f /im "$exe" >/dev/null 2>&1
wait_until 30 has_ended "$program_pid" || fail "the program did not end when told to"
echo "ok: $temporary\\TimeSync used, the user's temp.txt left as it was"
echo PASS
