#!/usr/bin/env bash
# Runs a command beside Linux Roughtime peers on loopback (roughtime-test-peer,
# one per mode, each on a free port, UDP and TCP).
#   with-roughtime-peers.sh PEER MODE[:SHIFT] [MODE[:SHIFT]...] -- command [args...]
# The command sees each peer's list entry ("127.0.0.1:PORT=BASE64KEY") in
# TIMESYNC_PEER_<MODE> (upper case, '-' as '_'; the first of a mode given
# twice), and all of them, in the order given, as the server list in
# TIMESYNC_ROUGHTIME. The peers are stopped when the command ends. A peer that
# is missing or does not start fails the test (exit 1).
set -uo pipefail
. "$(dirname "$0")/../support/testlib.sh"
peer=$1
shift
modes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do modes+=("$1"); shift; done
shift  # the "--"
if [ ! -x "$peer" ]; then
  echo "with-roughtime-peers: no roughtime-test-peer at $peer (TIMESYNC_ROUGHTIME_PEER_EXECUTABLE)" >&2
  exit 1
fi
use_work_folder
list=
for entry in "${modes[@]}"; do
  mode=${entry%%:*} shift_seconds=0
  [ "$entry" != "$mode" ] && shift_seconds=${entry#*:}
  log="$work/peer-${#pids[@]}.log"
  "$peer" --port 0 --mode "$mode" --shift "$shift_seconds" >"$log" 2>&1 &
  pids+=("$!")
  # The key, "ready", then the port it took.
  if ! wait_while_running "$!" 60 sh -c '[ "$(sed -n 2p "$1")" = ready ] && sed -n 3p "$1" | grep -qE "^[0-9]+$"' \
    sh "$log"; then
    echo "with-roughtime-peers: the $mode peer did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  entry="127.0.0.1:$(sed -n 3p "$log")=$(sed -n 1p "$log")"
  name=TIMESYNC_PEER_$(tr 'a-z-' 'A-Z_' <<<"$mode")
  [ -n "${!name:-}" ] || export "$name=$entry"
  list=${list:+$list;}$entry
done
export TIMESYNC_ROUGHTIME=$list
# The display of the test fixture, when it started one.
if [ -n "${TIMESYNC_DISPLAY_FILE:-}" ] && [ -s "$TIMESYNC_DISPLAY_FILE" ]; then
  DISPLAY=$(cat "$TIMESYNC_DISPLAY_FILE")
  export DISPLAY
fi
"$@"
