#!/usr/bin/env bash
# The installed program finds Qt's own translations: started offscreen from the
# unpacked package, under a Chinese desktop it opens Qt's qtbase_zh_CN.qm (from
# QLibraryInfo's translations folder) before it asks the time service, and under
# an English desktop no Chinese catalogue. Files opened are seen with strace; the
# program runs in empty network and process namespaces (it asks 127.0.0.1:8086,
# which does not answer there; ending the namespace ends every process in it),
# and its connect to the service marks the end of start-up.
#   installed_translations.sh OUT-DIR
set -uo pipefail
. "$(dirname "$0")/../support/testlib.sh"
out=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

debs=("$out/timesync_"*_*.deb)
[ -f "${debs[0]}" ] || fail "no timesync package in $out"
dpkg-deb -x "${debs[0]}" "$work/root" || fail "dpkg-deb -x ${debs[0]}"
catalogue=$(find /usr/share/qt6/translations -name qtbase_zh_CN.qm 2>/dev/null | head -n 1)
[ -n "$catalogue" ] || fail "qtbase_zh_CN.qm is not installed (qt6-translations-l10n)"

# Runs the program until it connects to its service (or 30 s), tracing openat and connect.
trace() {  # $1 = LANG, $2 = trace file
  mkdir -p "$work/run-$1"
  (cd "$work/run-$1" && LANG=$1 LC_ALL= LANGUAGE= QT_QPA_PLATFORM=offscreen \
     exec unshare --net --pid --fork --kill-child strace -f -qq -e trace=openat,connect -o "$2" "$work/root/usr/bin/timesync") \
     >"$2.out" 2>&1 &
  local pid=$!
  wait_for_line "$2" 'htons\(8086\)' "$pid" 30
  local started=0
  grep -q 'htons(8086)' "$2" 2>/dev/null && started=1
  # unshare ignores SIGTERM while its child runs; SIGKILL ends it, and with it
  # (--kill-child) the namespace and everything inside.
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$started" -eq 1 ] || fail "LANG=$1: the program did not get to ask its service: $(tail -n 20 "$2.out" "$2")"
}

trace zh_CN.UTF-8 "$work/zh.trace"
if ! grep -E 'openat\(.*qtbase_zh_CN\.qm", [^)]*\) = [0-9]+$' "$work/zh.trace" >/dev/null; then
  tried=$(grep -o '"[^"]*\.qm"[^=]*= .*' "$work/zh.trace" | head -n 10)
  fail "LANG=zh_CN.UTF-8: qtbase_zh_CN.qm was not opened; .qm files tried: ${tried:-none}"
fi
trace en_US.UTF-8 "$work/en.trace"
! grep -E 'openat\(.*_zh_CN\.qm", [^)]*\) = [0-9]+$' "$work/en.trace" >/dev/null ||
  fail "LANG=en_US.UTF-8: a Chinese catalogue was opened"
echo "PASS: zh_CN opened $(grep -oE '"[^"]*qtbase_zh_CN\.qm"' "$work/zh.trace" | head -n 1); en_US none"
