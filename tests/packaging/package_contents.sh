#!/usr/bin/env bash
# What the packages built by build_debs.sh declare and carry, beyond lintian:
# the dependencies the window needs to be readable and to set the clock, a
# public homepage that the AppStream screenshot and the copyright share, one
# main menu category, the binaries hardened (PIE, full RELRO, immediate
# binding, fortified functions, stack protector), and both manual pages in
# place, compressed, rendering without a warning, the server's with every
# option of its --help; the server's service and socket units, the socket
# enabled and started on installation.
# A program built for a service on this machine recommends timesync-server.
#   package_contents.sh OUT-DIR [SERVICE-URL]
set -uo pipefail
out=$(realpath "$1")
service_url=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

declare -A deb
for package in timesync timesync-server; do
  debs=("$out/${package}_"*_*.deb)
  [ -f "${debs[0]}" ] || { echo "FAIL: no $package package in $out"; exit 1; }
  deb[$package]=${debs[0]}
  dpkg-deb -x "${debs[0]}" "$work/root" || { echo "FAIL: dpkg-deb -x ${debs[0]}"; exit 1; }
done
root=$work/root

# 1. Dependencies: each field as a list of alternatives groups, one a line.
relations() {  # package field -> "a | b" groups, version constraints dropped
  dpkg-deb -f "${deb[$1]}" "$2" | tr ',' '\n' | sed 's/([^)]*)//g; s/  */ /g; s/^ //; s/ $//' | grep -v '^$'
}
depends=$(relations timesync Depends)
for group in 'fonts-wqy-microhei | fonts-noto-cjk' qt6-translations-l10n systemd polkitd; do
  grep -qxF "$group" <<<"$depends" || fail "timesync does not depend on '$group': $(tr '\n' ',' <<<"$depends")"
done
grep -qx 'libsystemd0' <<<"$depends" || fail "timesync lost its shared-library dependencies: $depends"
relations timesync Recommends | grep -qx 'polkit-1-auth-agent' || fail "timesync does not recommend a polkit agent"
if [ -n "$service_url" ]; then
  local_service=$(cmake -DTIMESYNC_SERVICE_URL="$service_url" -P "$(dirname "$0")/../../cmake/ServiceUrl.cmake" 2>&1)
  recommended=$(relations timesync Recommends | grep -cx 'timesync-server')
  case $local_service in
    TIMESYNC_SERVICE_LOCAL=ON) [ "$recommended" = 1 ] || fail "timesync reads $service_url but does not recommend timesync-server" ;;
    TIMESYNC_SERVICE_LOCAL=OFF) [ "$recommended" = 0 ] || fail "timesync recommends timesync-server for $service_url" ;;
    *) fail "cmake/ServiceUrl.cmake: $local_service" ;;
  esac
fi

# 2. The public pages: one homepage, not this machine, that the screenshot
# and the copyright name too.
for package in timesync timesync-server; do
  homepage=$(dpkg-deb -f "${deb[$package]}" Homepage)
  [[ $homepage =~ ^https?://[^/]+ ]] || fail "$package: homepage '$homepage'"
  [[ $homepage =~ ^https?://(127\.|localhost|\[) ]] && fail "$package: homepage on this machine: $homepage"
  grep -qx "Source: $homepage" "$root/usr/share/doc/$package/copyright" || fail "$package: copyright Source is not $homepage"
done
metainfo=$(ls "$root"/usr/share/metainfo/*.metainfo.xml)
grep -qF "<url type=\"homepage\">$homepage</url>" "$metainfo" || fail "AppStream homepage is not $homepage"
grep -qF "<image>$homepage/screenshot-linux.png</image>" "$metainfo" || fail "AppStream screenshot is not under $homepage"

# 3. One main category in the menu entry.
entry=$root/usr/share/applications/timesync.desktop
[ "$(sed -n 's/^Categories=//p' "$entry")" = "Utility;" ] || fail "Categories: $(grep '^Categories=' "$entry")"

# 4. Hardened binaries.
for binary in usr/bin/timesync usr/bin/timesync-server; do
  file=$root/$binary
  readelf -h "$file" | grep -q 'Type: *DYN' || fail "$binary is not PIE"
  readelf -lW "$file" | grep -q 'GNU_RELRO' || fail "$binary has no RELRO segment"
  readelf -dW "$file" | grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' || fail "$binary does not bind at once"
  imported=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  grep -qx '__stack_chk_fail' <<<"$imported" || fail "$binary has no stack protector"
  # As lintian judges it: C library functions that have a checked variant,
  # called only unchecked, mean the binary was built without _FORTIFY_SOURCE
  # (memcpy and its kin stay unchecked wherever the size is not known, so
  # they tell nothing).
  plain=$(grep -Ex '(strcpy|stpcpy|strncpy|strcat|strncat|sprintf|snprintf|vsprintf|vsnprintf|printf|fprintf|read|pread|recv|recvfrom|fgets|fread|realpath|getcwd|poll|ppoll|readlink)' <<<"$imported")
  if [ -n "$plain" ] && ! grep -Eq '^__[a-z_0-9]+_chk$' <<<"$(grep -v '^__stack_chk_fail$' <<<"$imported")"; then
    fail "$binary calls $(tr '\n' ' ' <<<"$plain")unchecked only: not fortified"
  fi
done

# 5. Manual pages.
check_manpage() {  # path-in-package
  local page=$root/$1 rendered warnings
  [ -f "$page" ] || { fail "no $1"; return; }
  gzip -t "$page" || fail "$1 is not gzip"
  # gzip -9n: no name, no time stamp in the header (bytes 4-7 zero).
  [ "$(od -An -tx1 -j4 -N4 "$page" | tr -d ' ')" = 00000000 ] || fail "$1 carries a time stamp"
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man-warnings") || fail "man -l $1"
  warnings=$(cat "$work/man-warnings")
  [ -z "$warnings" ] || fail "man -l $1 warns: $warnings"
  [ "$(wc -l <<<"$rendered")" -gt 20 ] || fail "$1 renders to $(wc -l <<<"$rendered") lines"
  echo "$rendered"
}
window_page=$(check_manpage usr/share/man/man1/timesync.1.gz)
grep -Eq '^ +timesync +- ' <<<"$window_page" || fail "timesync(1) has no NAME line"
for text in '确定' '自动较准' '手动设置' 'temp.txt' 'systemd-timedated' 'timesync-server(8)'; do
  grep -qF -- "$text" <<<"$window_page" || fail "timesync(1) does not mention '$text'"
done
server_page=$(check_manpage usr/share/man/man8/timesync-server.8.gz)
grep -q '^TIMESYNC-SERVER(8)' <<<"$server_page" || fail "timesync-server(8) has another title: $(head -n 1 <<<"$server_page")"
options=$("$root/usr/bin/timesync-server" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
[ "$(wc -l <<<"$options")" -gt 10 ] || fail "timesync-server --help lists only: $options"
for option in $options; do
  grep -qF -- "$option" <<<"$server_page" || fail "timesync-server(8) lacks $option"
done
grep -qF 'timesync-server.service' <<<"$server_page" || fail "timesync-server(8) does not name its unit"
grep -qF 'timesync-server.socket' <<<"$server_page" || fail "timesync-server(8) does not name its socket unit"

# 6. The server's units: the service and the socket that starts it, the
# socket enabled and started on installation.
for unit in timesync-server.service timesync-server.socket; do
  [ -f "$root/usr/lib/systemd/system/$unit" ] || fail "timesync-server does not ship $unit"
done
dpkg-deb -e "${deb[timesync-server]}" "$work/control" || fail "dpkg-deb -e timesync-server"
grep -q 'deb-systemd-helper enable "$unit"' "$work/control/postinst" && grep -q 'for unit in timesync-server.socket' "$work/control/postinst" ||
  fail "postinst does not enable timesync-server.socket"
grep -q 'deb-systemd-invoke start timesync-server.socket' "$work/control/postinst" || fail "postinst does not start timesync-server.socket"

[ "$failures" = 0 ] || exit 1
echo "PASS: dependencies, homepage $homepage, menu category, hardening, manual pages, the server's units"
