#!/usr/bin/env bash
# cmake/ServiceUrl.cmake: which TIMESYNC_SERVICE_URL is this machine (the
# timesync package then recommends timesync-server), and which is not.
#   service_url.sh SOURCE-DIR
set -uo pipefail
module=$1/cmake/ServiceUrl.cmake
failures=0
while read -r expected url; do
  output=$(cmake -DTIMESYNC_SERVICE_URL="$url" -P "$module" 2>&1)
  got=$(sed -n 's/^TIMESYNC_SERVICE_LOCAL=\([A-Z]*\)$/\1/p' <<<"$output")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$url': expected $expected, got '${got:-nothing}': $output"
    failures=$((failures + 1))
  fi
done <<'CASES'
ON http://127.0.0.1:8086/do.asp
ON http://127.1/do.asp
ON https://127.0.0.53/do.asp
ON http://localhost:8086/do.asp
ON HTTP://LocalHost/do.asp
ON http://time.localhost/do.asp
ON http://localhost./do.asp
ON http://[::1]:8086/do.asp
ON http://[0:0:0:0:0:0:0:1]/do.asp
ON http://0.0.0.0:8086/do.asp
OFF https://time.example.cn/do.asp
OFF http://127.0.0.1.example.org/do.asp
OFF http://localhost.example.org:8086/do.asp
OFF http://128.0.0.1/do.asp
OFF http://[::2]/do.asp
OFF http://[2001:db8::1]:8086/do.asp
OFF http://user@time.example.cn/do.asp
CASES
[ "$failures" = 0 ] && echo PASS
