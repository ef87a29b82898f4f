# What the shell tests share; source it (bash). Conditions are polled, never
# waited out with a fixed sleep, and every wait has a bound several times what a
# quiet machine needs (sanitizer builds run side by side).
#   wait_until SECONDS COMMAND...        polls COMMAND every 0.1 s; 1 if SECONDS pass first
#   wait_for_line FILE PATTERN PID [S]   until FILE has a line matching PATTERN (grep -E);
#                                        1 as soon as process PID has ended without it
#   start_listening LOG COMMAND...       starts COMMAND (a timesync-server, perhaps inside a
#                                        wrapper, given --listen 127.0.0.1:0) with its output
#                                        in LOG; waits for its "listening on" line; sets
#                                        started_pid and started_port (empty: it did not come)
#   start_server LOG SERVER OPTIONS...   the same for SERVER --listen 127.0.0.1:0
#                                        --trust-local-clock OPTIONS (this machine's kernel may
#                                        call its clock unsynchronized); 1 and the log on
#                                        standard error when it does not listen
#   run_with_own_display "$@"            at the top of a script: runs the script again under
#                                        xvfb-run -a, on a display of its own
testlib_listen_timeout=60

wait_until() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

wait_for_line() {
  local file=$1 pattern=$2 pid=$3 seconds=${4:-$testlib_listen_timeout}
  local tries=$((seconds * 10))
  until grep -qE -- "$pattern" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || grep -qE -- "$pattern" "$file" 2>/dev/null || return 1
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

start_listening() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  started_pid=$!
  started_port=
  wait_for_line "$log" 'listening on 127\.0\.0\.1:[0-9]+' "$started_pid" || return 1
  started_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)
}

start_server() {
  local log=$1 server=$2
  shift 2
  if ! start_listening "$log" "$server" --listen 127.0.0.1:0 --trust-local-clock "$@"; then
    echo "timesync-server did not start listening:" >&2
    cat "$log" >&2
    return 1
  fi
}

# xvfb-run -a takes the first free display from its start number on; a random
# start keeps tests that start at the same moment (ctest -j, other builds) from
# reaching for the same one.
run_with_own_display() {
  if [ -z "${TESTLIB_OWN_DISPLAY:-}" ]; then
    TESTLIB_OWN_DISPLAY=1 exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24 -nolisten tcp" \
      bash "$0" "$@"
  fi
}
