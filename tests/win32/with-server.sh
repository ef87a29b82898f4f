#!/usr/bin/env bash
# Runs a command beside a real timesync-server on loopback.
#   with-server.sh SERVER PORT [server options...] -- command [args...]
# PORT 0 lets the server pick a free port. The command sees the port in
# TIMESYNC_SERVER_PORT, and DISPLAY from the file TIMESYNC_DISPLAY_FILE names
# (written by xvfb.sh), if set. The server is stopped when the command ends.
# A server that is missing or does not start fails the test (exit 1).
set -uo pipefail
. "$(dirname "$0")/../support/testlib.sh"
server=$1 port=$2
shift 2
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
shift  # the "--"
if [ ! -x "$server" ]; then
  echo "with-server: no timesync-server at $server (TIMESYNC_SERVER_EXECUTABLE; build the linux preset first)" >&2
  exit 1
fi
log=$(mktemp)
started_pid=
trap '[ -n "$started_pid" ] && kill "$started_pid" 2>/dev/null; wait 2>/dev/null; rm -f "$log"' EXIT
if ! start_listening "$log" "$server" --listen "127.0.0.1:$port" --trust-local-clock "${options[@]}"; then
  echo "with-server: the server did not start:" >&2
  cat "$log" >&2
  exit 1
fi
export TIMESYNC_SERVER_PORT=$started_port
# The display of the test fixture, when it started one.
if [ -n "${TIMESYNC_DISPLAY_FILE:-}" ] && [ -s "$TIMESYNC_DISPLAY_FILE" ]; then
  DISPLAY=$(cat "$TIMESYNC_DISPLAY_FILE")
  export DISPLAY
fi
"$@"
