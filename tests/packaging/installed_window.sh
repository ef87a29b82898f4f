#!/usr/bin/env bash
# The packages as a user meets them: unpacked (dpkg-deb -x) into a staging root,
# every file is where the desktop looks for it, and the desktop entry's command
# opens the window in a real X window (Xvfb) with its banner and its window
# icon, beside the packaged timesync-server. It runs in a network namespace of
# its own, so that the program's built-in address 127.0.0.1:8086 is the
# packaged server and nobody else's (and in a process namespace, so that ending
# it ends both).
#   installed_window.sh OUT-DIR BANNER SCREENSHOT
set -uo pipefail
testlib=$(realpath "$(dirname "$0")/../support/testlib.sh")
. "$testlib"
run_with_own_display "$@"
out=$(realpath "$1") banner=$(realpath "$2") screenshot=$(realpath -m "$3")

work=$(mktemp -d)
pids=()
cleanup() {
  # The session's unshare ignores SIGTERM; SIGKILL ends it and its namespace.
  [ -n "${session:-}" ] && kill -KILL "$session" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work"/*.log 2>/dev/null; exit 1; }

root=$work/root
for package in timesync timesync-server; do
  debs=("$out/${package}_"*_*.deb)
  [ -f "${debs[0]}" ] || fail "no $package package in $out"
  dpkg-deb -x "${debs[0]}" "$root" || fail "dpkg-deb -x ${debs[0]}"
done

# The files, where the desktop looks for them.
entry=$root/usr/share/applications/timesync.desktop
[ -x "$root/usr/bin/timesync" ] || fail "no usr/bin/timesync"
[ ! -e "$root/usr/bin/timesync-recording" ] || fail "the test build is installed"
[[ "$(file -b "$root/usr/bin/timesync")" == *", stripped"* ]] || fail "usr/bin/timesync is not stripped"
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
grep -qx 'Icon=timesync' "$entry" || fail "the desktop entry names another icon"
for size in 48 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x$size/apps/timesync.png
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x$size" ] || fail "$icon is not ${size}x$size"
done
svg=$root/usr/share/icons/hicolor/scalable/apps/timesync.svg
rsvg-convert -w 512 -h 512 "$svg" -o "$work/icon-512.png" || fail "$svg does not render"
appstreamcli validate-tree --no-net "$root" >"$work/appstream.log" 2>&1 || fail "appstreamcli validate-tree"

# The packaged server on 127.0.0.1:8086 and the window from the desktop entry,
# in a private network namespace.
display=$DISPLAY
server=$root/usr/bin/timesync-server
# The service refuses to answer from an unsynchronized clock, and a test
# machine's clock is not synchronized.
server_options=(--listen 127.0.0.1:8086 --zone local --trust-local-clock)
command=$(sed -n 's/^Exec=//p' "$entry" | sed -E 's/ %[fFuUick]//g')
[ -n "$command" ] || fail "no Exec line in $entry"
mkdir "$work/run"
cat >"$work/session.sh" <<SESSION
ip link set lo up || exit 1
. "$testlib"
"$server" ${server_options[*]} >"$work/server.log" 2>&1 &
wait_for_line "$work/server.log" 'listening on' \$! || exit 1
cd "$work/run" && PATH="$root/usr/bin:\$PATH" DISPLAY=$display LANG=zh_CN.UTF-8 QT_QPA_PLATFORM=xcb exec $command
SESSION
unshare --net --pid --fork --kill-child bash "$work/session.sh" >"$work/program.log" 2>&1 &
session=$!
pids+=($session)

# The window of the program the desktop entry started.
window=
shown() {
  window=$(DISPLAY=$display xdotool search --onlyvisible --name '岚舟时间较准器' 2>/dev/null | head -n 1)
  [ -n "$window" ]
}
if ! wait_while_running "$session" 10 shown; then
  has_ended "$session" && fail "the program ended"
  fail "no window within 10 s"
fi
wait_for_line "$work/server.log" 'do.asp' "$session" 30 || fail "the program did not ask the packaged server"

# The banner: the window's top 440x90 pixels are the program's banner, once the
# window has painted it.
banner_shown() {
  DISPLAY=$display import -window "$window" "$screenshot" || return 1
  difference=$(compare -metric RMSE "$banner" \( "$screenshot" -crop 440x90+0+0 +repage \) null: 2>&1 |
               sed -E 's/.*\(([0-9.e-]+)\).*/\1/')
  awk -v d="$difference" 'BEGIN { exit !(d < 0.05) }'
}
difference=
wait_until 20 banner_shown ||
  fail "the window's top is not the banner (normalized RMSE $difference); see $screenshot"
# The window icon: 96x96, as the program's resources carry it.
# (Into a file first: grep -q ending early would fail the pipe under pipefail.)
DISPLAY=$display xprop -id "$window" _NET_WM_ICON >"$work/icon.txt" 2>&1
grep -q 'Icon (96 x 96)' "$work/icon.txt" || fail "the window has no 96x96 icon: $(head -c 200 "$work/icon.txt")"
echo "PASS: installed files in place; the desktop entry's '$command' opened the window with its banner" \
     "(RMSE $difference) and icon; screenshot $screenshot"
