#!/usr/bin/env bash
# with-server.sh for the time service: the same arguments, and a server that
# serves the time only from a clock it is told to trust (--trust-local-clock) is
# told so, since a test machine's clock need not be synchronized.
#   with-time-server.sh SERVER PORT [server options...] -- command [args...]
set -uo pipefail
server=$1 port=$2
shift 2
trust=()
if [ -x "$server" ] && "$server" --help 2>&1 | grep -q -- '--trust-local-clock'; then
  trust=(--trust-local-clock)
fi
exec "$(dirname "$0")/with-server.sh" "$server" "$port" "${trust[@]}" "$@"
