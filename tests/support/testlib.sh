# What the shell tests share; source it (bash). Conditions are polled, never
# waited out with a fixed sleep, and every wait has a bound several times what a
# quiet machine needs (sanitizer builds run side by side).
#   wait_until SECONDS COMMAND...        polls COMMAND every 0.1 s; 1 if SECONDS pass first
#   wait_while_running PID SECONDS COMMAND...
#                                        as wait_until, but 1 as soon as process PID has ended
#                                        and COMMAND still fails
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
#   start_display LOG [WIDTHxHEIGHT]     starts Xvfb on a free display (1280x1024 unless told),
#                                        its output in LOG; exports DISPLAY, sets started_pid
#                                        and adds it to pids; 1 when no display came
#   start_window_manager LOG             starts openbox on $DISPLAY, its output in LOG; waits
#                                        until it manages the screen; sets started_pid and adds
#                                        it to pids
#   use_work_folder                      work: a new folder; pids: the processes to end. On
#                                        exit every pid in pids is ended and work removed
#   window_named PATTERN                 prints the first X window whose name matches
#                                        PATTERN (xdotool's regular expression); 1 if none
#   is_viewable WINDOW                   0 while X window WINDOW is mapped and viewable
#   has_ended PID                        0 once process PID has ended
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

wait_while_running() {
  local pid=$1 seconds=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || "$@" || return 1
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

testlib_has_line() { grep -qE -- "$1" "$2" 2>/dev/null; }

wait_for_line() {
  local file=$1 pattern=$2 pid=$3 seconds=${4:-$testlib_listen_timeout}
  wait_while_running "$pid" "$seconds" testlib_has_line "$pattern" "$file"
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
    TESTLIB_OWN_DISPLAY=1 exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" \
      bash "$0" "$@"
  fi
}

start_display() {
  local log=$1 screen=${2:-1280x1024} number_file
  number_file=$(mktemp)
  # Xvfb writes the number of the display it took once it is ready for clients.
  # -noreset: with its last client gone an X server resets, and a client that
  # connects meanwhile (the next program a test starts) is turned away.
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3>"$number_file" >"$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_while_running "$started_pid" 10 test -s "$number_file"
  local number
  number=$(head -n 1 "$number_file")
  rm -f "$number_file"
  [ -n "$number" ] || return 1
  export DISPLAY=":$number"
  # Ready means a client can connect: under load Xvfb has been seen to print
  # its number before openbox could open the display.
  wait_while_running "$started_pid" 30 xdpyinfo >/dev/null 2>&1
}

start_window_manager() {
  openbox --sm-disable >"$1" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_while_running "$started_pid" 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"'
}

use_work_folder() {
  work=$(mktemp -d)
  pids=()
  trap testlib_end_work EXIT
}

# Ends what the test started: asked first, then, what is still there after
# 10 s (a loaded machine, a process that ignores the request), made to end, so
# that a failing test reports its failure instead of waiting out its time-out.
testlib_end_work() {
  local pid left i
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 100; i++)); do
    left=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

window_named() {
  local id
  id=$(xdotool search --name "$1" 2>/dev/null | head -n 1)
  [ -n "$id" ] && echo "$id"
}

is_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }

has_ended() { ! kill -0 "$1" 2>/dev/null; }
