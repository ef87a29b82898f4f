#!/usr/bin/env bash
# Runs a command beside a real timesync-server on loopback.
#   with-server.sh SERVER PORT [server options...] -- command [args...]
# PORT 0 lets the server pick a free port. The command sees the port in
# TIMESYNC_SERVER_PORT, and DISPLAY from the file TIMESYNC_DISPLAY_FILE names
# (written by xvfb.sh), if set. The server is stopped when the command ends.
# Exit 77 (skipped) when the server has not been built.
set -uo pipefail
server=$1 port=$2
shift 2
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
shift  # the "--"
if [ ! -x "$server" ]; then
  echo "with-server: $server not built (build the linux preset first)" >&2
  exit 77
fi
log=$(mktemp)
"$server" --listen "127.0.0.1:$port" --trust-local-clock "${options[@]}" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 50); do
  grep -q '^listening on ' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$log" | head -n 1)
if [ -z "$address" ]; then
  echo "with-server: the server did not start:" >&2
  cat "$log" >&2
  exit 1
fi
export TIMESYNC_SERVER_PORT=${address##*:}
# The display of the test fixture, when it started one.
if [ -n "${TIMESYNC_DISPLAY_FILE:-}" ] && [ -s "$TIMESYNC_DISPLAY_FILE" ]; then
  DISPLAY=$(cat "$TIMESYNC_DISPLAY_FILE")
  export DISPLAY
fi
"$@"
