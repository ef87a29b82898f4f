#!/usr/bin/env bash
# cmake/ProjectUrl.cmake: which TIMESYNC_PROJECT_URL makes packages, which
# stops the configure (this machine, not a web address), and which makes none.
#   project_url.sh SOURCE-DIR
set -uo pipefail
module=$1/cmake/ProjectUrl.cmake
failures=0
while read -r expected url; do
  [ "$url" = '""' ] && url=
  output=$(cmake -DTIMESYNC_PROJECT_URL="$url" -P "$module" 2>&1)
  status=$?
  case $expected in
    error) got=$([ "$status" != 0 ] && grep -q 'CMake Error' <<<"$output" && echo error) ;;
    *) got=$([ "$status" = 0 ] && sed -n 's/^TIMESYNC_PACKAGES=\([A-Z]*\).*/\1/p' <<<"$output") ;;
  esac
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$url': expected $expected, got '${got:-status $status}': $output"
    failures=$((failures + 1))
  fi
done <<'CASES'
OFF ""
error http://127.0.0.1:8086
error http://127.0.0.1:8086/
error http://127.1/pages
error http://localhost:8086
error https://LocalHost/
error http://timesync.localhost
error http://0.0.0.0:80
error https://[::1]/
error ftp://timesync.example.org
error timesync.example.org
error https://timesync.example.org/pages?x=1
ON https://timesync.example.org
ON https://timesync.example.org/
ON http://time.example.cn:8086/soft
CASES
# A trailing slash is dropped, so that <url>/screenshot-linux.png has one.
normalized=$(cmake -DTIMESYNC_PROJECT_URL=https://timesync.example.org/pages/ -P "$module" 2>&1)
[ "$normalized" = "TIMESYNC_PACKAGES=ON https://timesync.example.org/pages" ] || {
  echo "FAIL: trailing slash: $normalized"
  failures=$((failures + 1))
}
[ "$failures" = 0 ] && echo PASS
