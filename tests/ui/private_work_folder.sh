#!/usr/bin/env bash
# The shipped program started as the desktop starts it (the desktop entry's
# Exec line, in the home folder) keeps its temp.txt in a folder of its own:
# a temp.txt of the user's in the folder it starts in is left as it was, and
# the stale temp.txt in the program's own folder is the one its worker removes.
# Once for the session's runtime folder, once for the cache folder. The window
# is never confirmed, and the program runs without CAP_SYS_TIME all the same.
# Usage: private_work_folder.sh PROGRAM DESKTOP-ENTRY WITHOUT-CLOCK-CAPABILITY
set -uo pipefail
program=$(realpath "$1")
entry=$2
without_clock=$(realpath "$3")

. "$(dirname "$0")/../support/testlib.sh"
use_work_folder
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 20 "$f"; done; exit 1; }

# The Exec line as the desktop runs it: the program's name looked up in PATH,
# field codes (%f, %U, ...) dropped.
exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -n 1)
[ -n "$exec_line" ] || fail "no Exec line in $entry"
read -ra command <<<"$exec_line"
argv=()
for word in "${command[@]}"; do [[ "$word" == %? ]] || argv+=("$word"); done
[ "${argv[0]}" = "$(basename "$program")" ] || fail "Exec starts ${argv[0]}, not $(basename "$program")"
mkdir -p "$work/bin"
ln -s "$program" "$work/bin/${argv[0]}"

start_display "$work/xvfb.log" || fail "Xvfb did not start"

stale_removed() { [ "$(cat "$1" 2>/dev/null)" != "stale answer" ]; }

for where in runtime cache; do
  home=$work/home-$where
  mkdir -p "$home"
  printf 'the user'"'"'s own notes\n' >"$home/temp.txt"
  if [ "$where" = runtime ]; then
    runtime=$work/run-$where
    mkdir -m 0700 "$runtime"
    own=$runtime/timesync
    environment=(XDG_RUNTIME_DIR="$runtime")
  else
    own=$home/.cache/timesync
    environment=(-u XDG_RUNTIME_DIR -u XDG_CACHE_HOME)
  fi
  mkdir -p -m 0700 "$(dirname "$own")" "$own"
  printf 'stale answer' >"$own/temp.txt"

  (cd "$home" && exec env "${environment[@]}" HOME="$home" PATH="$work/bin:$PATH" LANG=zh_CN.UTF-8 \
    QT_QPA_PLATFORM=xcb "$without_clock" "${argv[@]}") >"$work/program-$where.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")

  wait_while_running "$program_pid" 30 stale_removed "$own/temp.txt" ||
    fail "$where: the stale temp.txt in $own was not removed (the program's own folder was not used)"
  [ "$(cat "$home/temp.txt" 2>/dev/null)" = "the user's own notes" ] ||
    fail "$where: the user's temp.txt in the folder the program started in was changed or removed"
  [ "$(stat -c %a "$own")" = 700 ] || fail "$where: $own is not owner-only"
  kill -0 "$program_pid" 2>/dev/null || fail "$where: the program ended on its own"
  echo "ok: $where: $own used, the user's temp.txt left as it was"
  kill "$program_pid" 2>/dev/null
  wait "$program_pid" 2>/dev/null
done
echo PASS
