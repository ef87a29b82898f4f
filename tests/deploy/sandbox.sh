#!/usr/bin/env bash
# deploy/timesync-server.service and .socket: systemd accepts the units, and the
# service's sandbox leaves the server able to read the clock's synchronization
# state. systemd cannot start the units here (it is not this machine's init),
# so the server is run as they run it, by hand: socket-activated (pass_socket
# binds the port and passes the listening socket, as the socket unit does),
# under the service's system call filter, ProtectClock=, address families and
# W^X rule as seccomp filters (sandbox_run, as systemd builds them), no
# capabilities, no new privileges, a user of its own in a user namespace of its
# own, and a network namespace of its own (PrivateNetwork=).
# The unit's exposure by systemd-analyze security stays within a bound, and
# the drop-in examples for a public address (timesync-server.socket.d/ and
# .service.d/public-address.conf.example) are accepted and cannot trip the
# start limit by restarting. The Roughtime drop-in
# (timesync-server.service.d/roughtime.conf.example, with
# timesync-roughtime.socket) is accepted too, and in the same sandbox the
# server answers Roughtime over the passed UDP and TCP sockets with the key
# read from a credential file.
# Usage: sandbox.sh SERVER SANDBOX_RUN UNIT PASS_SOCKET ROUGHTIME_QUERY
set -euo pipefail
. "$(dirname "$0")/../support/testlib.sh"
server=$(realpath "$1") sandbox_run=$2 unit=$3 pass_socket=$4 roughtime_query=$5
socket_unit=${unit%.service}.socket
# What is left of the exposure (0.5 measured): the service reads the clock
# state (adjtimex/clock_adjtime, so no ProtectClock=, and @clock, which
# systemd-analyze counts within @privileged too, stays in the allow list), in
# the host's root directory. Its network is the passed socket alone.
max_exposure=1.0
dropin=${unit%/*}/timesync-server.service.d/public-address.conf.example
socket_dropin=${unit%/*}/timesync-server.socket.d/public-address.conf.example
roughtime_dropin=${unit%/*}/timesync-server.service.d/roughtime.conf.example
roughtime_socket=${unit%/*}/timesync-roughtime.socket
use_work_folder
chmod 755 "$work"  # the sandboxed user reads the system call lists

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do [ -e "$f" ] && { echo "--- ${f##*/}"; tail -n 5 "$f"; }; done >&2
  exit 1
}
setting() {  # the values of every NAME= line of the unit, one a line
  sed -n "s/^$1=//p" "$unit"
}
socket_setting() { sed -n "s/^$1=//p" "$socket_unit"; }

# 1. systemd's own check of the unit, with the built binary in ExecStart.
sed "s#^ExecStart=/usr/bin/timesync-server #ExecStart=$server #" "$unit" >"$work/timesync-server.service"
grep -q "^ExecStart=$server " "$work/timesync-server.service" || fail "no ExecStart=/usr/bin/timesync-server line"
cp "$socket_unit" "$work/timesync-server.socket"
# --man=no: the unit's manual page comes with the package, not installed here.
verify=$(systemd-analyze verify --man=no "$work/timesync-server.socket" "$work/timesync-server.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
echo "systemd-analyze verify: no complaint about the service or the socket"
# Socket activation as the server takes it: one listening TCP socket on
# loopback, accepted from by the service itself, peers filtered on the socket
# (a service's IP lists do not act on sockets passed to it).
[ "$(socket_setting ListenStream)" = 127.0.0.1:8086 ] || fail "the socket unit listens on: $(socket_setting ListenStream)"
[ "$(socket_setting Accept)" = no ] && [ "$(socket_setting FreeBind)" = yes ] ||
  fail "the socket unit lacks Accept=no or FreeBind=yes"
[ "$(socket_setting IPAddressDeny)" = any ] && [ "$(socket_setting IPAddressAllow)" = localhost ] ||
  fail "the socket unit does not keep peers to loopback"
[ "$(setting PrivateNetwork)" = yes ] || fail "the service has the host's network"
setting Requires | grep -qw timesync-server.socket || fail "the service does not require its socket"
! setting ExecStart | grep -q -- --listen || fail "the unit's command line binds an address itself (--listen)"
exposure() {  # unit file -> the overall exposure systemd-analyze security gives it
  systemd-analyze security --offline=yes "$1" 2>/dev/null |
    sed -n 's/^→ Overall exposure level for .*: \([0-9][0-9.]*\) .*/\1/p'
}
level=$(exposure "$work/timesync-server.service")
[ -n "$level" ] || fail "systemd-analyze security gave no exposure level"
awk -v l="$level" -v m="$max_exposure" 'BEGIN { exit !(l <= m) }' || fail "exposure $level, more than $max_exposure"
echo "systemd-analyze security: exposure $level (at most $max_exposure)"
grep -qx 'Wants=time-sync.target' "$unit" || fail "the unit orders itself after time-sync.target without wanting it"

# 1b. The drop-in for a public address, over the unit: accepted, as sandboxed,
# and restarting on failure never reaches the start limit.
mkdir "$work/dropin" "$work/dropin/timesync-server.service.d" "$work/dropin/timesync-server.socket.d"
cp "$work/timesync-server.service" "$work/timesync-server.socket" "$work/dropin/"
sed "s#^ExecStart=/usr/bin/timesync-server #ExecStart=$server #" "$dropin" \
  >"$work/dropin/timesync-server.service.d/public-address.conf"
cp "$socket_dropin" "$work/dropin/timesync-server.socket.d/public-address.conf"
dropin_setting() { sed -n "s/^$1=//p" "$dropin"; }
[ "$(dropin_setting ExecStart | head -n 1)" = "" ] || fail "the drop-in does not reset ExecStart= first"
! dropin_setting ExecStart | grep -q -- --listen || fail "the drop-in's command line binds an address itself (--listen)"
# The address: the socket's one ListenStream= replaced (the server serves one socket), any peer allowed.
listen=$(sed -n 's/^ListenStream=//p' "$socket_dropin")
[ "$(head -n 1 <<<"$listen")" = "" ] && [ "$(wc -l <<<"$listen")" = 2 ] ||
  fail "the socket drop-in does not replace ListenStream= with one address: $listen"
grep -qx 'IPAddressAllow=any' "$socket_dropin" || fail "the socket drop-in does not allow every peer"
verify=$(systemd-analyze verify --man=no "$work/dropin/timesync-server.socket" "$work/dropin/timesync-server.service" 2>&1) ||
  fail "systemd-analyze verify with the drop-ins: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns with the drop-in: $verify"
level=$(exposure "$work/dropin/timesync-server.service")
awk -v l="$level" -v m="$max_exposure" 'BEGIN { exit !(l <= m) }' ||
  fail "exposure with the drop-in $level, more than $max_exposure"
microseconds() { systemd-analyze timespan "$1" | sed -n 's/^ *μs: //p'; }
restart=$(microseconds "$(dropin_setting RestartSec)")
interval=$(microseconds "$(dropin_setting StartLimitIntervalSec)")
burst=$(dropin_setting StartLimitBurst)
[[ $(dropin_setting Restart) =~ ^(always|on-failure|on-abnormal)$ ]] || fail "the drop-in does not restart on failure"
[ -n "$restart" ] && [ "$restart" -gt 0 ] && [ -n "$interval" ] && [ -n "$burst" ] ||
  fail "the drop-in lacks RestartSec=, StartLimitIntervalSec= or StartLimitBurst="
starts=$((interval / restart + 1))  # the most starts one interval can hold
[ "$starts" -lt "$burst" ] || fail "restarting every $restart μs makes $starts starts within $interval μs: the limit is $burst"
echo "drop-in: exposure $level; at most $starts starts within the start limit's interval (limit $burst)"

# 1c. Roughtime: its socket unit and the service's drop-in, over the unit:
# accepted, as sandboxed; the key comes as a credential, the sockets by name.
mkdir "$work/roughtime" "$work/roughtime/timesync-server.service.d"
cp "$work/timesync-server.service" "$work/timesync-server.socket" "$roughtime_socket" "$work/roughtime/"
sed "s#^ExecStart=/usr/bin/timesync-server #ExecStart=$server #" "$roughtime_dropin" \
  >"$work/roughtime/timesync-server.service.d/roughtime.conf"
rt_setting() { sed -n "s/^$1=//p" "$roughtime_socket"; }
[ "$(rt_setting ListenDatagram)" = 127.0.0.1:2002 ] && [ "$(rt_setting ListenStream)" = 127.0.0.1:2002 ] ||
  fail "the Roughtime socket unit listens on: $(rt_setting ListenDatagram) $(rt_setting ListenStream)"
[ "$(rt_setting FileDescriptorName)" = roughtime ] && [ "$(rt_setting Service)" = timesync-server.service ] ||
  fail "the Roughtime socket unit does not pass its sockets as 'roughtime' to timesync-server.service"
[ "$(rt_setting IPAddressDeny)" = any ] && [ "$(rt_setting IPAddressAllow)" = localhost ] ||
  fail "the Roughtime socket unit does not keep peers to loopback"
grep -q '^LoadCredential=roughtime-key:' "$roughtime_dropin" && grep -q -- '--roughtime-key %d/roughtime-key' "$roughtime_dropin" ||
  fail "the Roughtime drop-in does not take the key as a credential"
! sed -n 's/^ExecStart=//p' "$roughtime_dropin" | grep -q -- --listen || fail "the Roughtime drop-in binds an address itself"
verify=$(cd "$work/roughtime" && systemd-analyze verify --man=no ./timesync-server.socket ./timesync-roughtime.socket \
  ./timesync-server.service 2>&1) || fail "systemd-analyze verify with Roughtime: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns with Roughtime: $verify"
level=$(exposure "$work/roughtime/timesync-server.service")
awk -v l="$level" -v m="$max_exposure" 'BEGIN { exit !(l <= m) }' ||
  fail "exposure with the Roughtime drop-in $level, more than $max_exposure"
echo "Roughtime drop-in and socket: accepted, exposure $level"

# 2. The unit's settings as the sandbox's arguments.
expand() {  # a system call or @group -> system calls, one a line
  if [[ $1 == @* ]]; then
    systemd-analyze syscall-filter "$1" | awk 'NR > 1 && NF && $1 !~ /^#/ { print $1 }' |
      while read -r name; do expand "$name"; done
  else
    echo "$1"
  fi
}
allowed() {  # the unit's SystemCallFilter= lines, in order, as systemd merges them;
             # with an argument, the lines that name it are left out
  local line name
  declare -A set=()
  while read -r line; do
    [ -n "${1:-}" ] && [[ " $line " == *" $1 "* ]] && continue
    if [[ $line == "~"* ]]; then
      for name in $(for g in ${line#\~}; do expand "$g"; done); do unset "set[$name]"; done
    else
      for name in $(for g in $line; do expand "$g"; done); do set[$name]=1; done
    fi
  done < <(setting SystemCallFilter)
  printf '%s\n' "${!set[@]}" | sort
}
[[ "$(setting SystemCallFilter | head -n 1)" != "~"* ]] || fail "the first SystemCallFilter= is not an allow list"
allowed >"$work/unit.syscalls"
allowed adjtimex >"$work/system-service.syscalls"  # without the unit's clock-state line
grep -qx clock_adjtime "$work/unit.syscalls" || fail "the unit does not allow clock_adjtime"
! grep -qx clock_adjtime "$work/system-service.syscalls" || fail "@system-service allows clock_adjtime by itself"
sandbox=("$sandbox_run" --syscalls)
restrictions=(--address-families "$(setting RestrictAddressFamilies | tr ' ' ',')")
[ "$(setting MemoryDenyWriteExecute)" = yes ] && restrictions+=(--deny-write-execute)
if [ "$(setting ProtectClock)" = yes ]; then  # its filter refuses all of @clock, reads too
  expand @clock >"$work/clock.syscalls"
  restrictions+=(--refuse "$work/clock.syscalls")
fi
[ "$(setting SystemCallArchitectures)" = native ] || fail "SystemCallArchitectures= is not native"
# DynamicUser=, NoNewPrivileges=, an empty CapabilityBoundingSet=.
[ "$(setting DynamicUser)" = yes ] && [ "$(setting NoNewPrivileges)" = yes ] &&
  [ "$(setting CapabilityBoundingSet)" = "" ] || fail "the unit lost its user or capability settings"
user=(setpriv --no-new-privs --inh-caps=-all --ambient-caps=-all --bounding-set=-all)
[ "$(id -u)" = 0 ] && user+=(--reuid=64555 --regid=64555 --clear-groups)
# PrivateUsers=: a user namespace of its own, where this machine allows one;
# PrivateNetwork=: a network namespace of its own in it (only loopback, down).
namespaces=(--user)
[ "$(setting PrivateNetwork)" = yes ] && namespaces+=(--net)
if [ "$(setting PrivateUsers)" = yes ]; then
  if "${user[@]}" unshare "${namespaces[@]}" true 2>/dev/null; then
    user+=(unshare "${namespaces[@]}")
  else
    echo "note: no user namespace allowed here; PrivateUsers= and PrivateNetwork= are not reproduced"
  fi
fi
# The unit's own command line; the socket is passed on a free loopback port.
read -r -a options <<<"$(setting ExecStart | sed 's#^/usr/bin/timesync-server##; s#--listen [^ ]*##')"

# LeakSanitizer (in the sanitizer builds) looks at the process at its exit
# through ptrace, which the unit rightly forbids: no leak check here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

start() {  # name command...: starts the command's server; sets pid, and port once it listens
  local log="$work/$1.log"
  shift
  start_listening "$log" "$@" || true
  pid=$started_pid port=$started_port
  pids+=("$pid")
}

run() {  # name syscall-list: starts the server in the sandbox, socket-activated
  start "$1" "$pass_socket" tcp -- "${user[@]}" "${sandbox[@]}" "$2" "${restrictions[@]}" -- \
    "$server" "${options[@]}"
  if [ -n "$port" ]; then
    grep -qx "pass_socket: 3 tcp 127.0.0.1:$port" "$work/$1.log" || fail "$1: the server does not serve the passed socket"
  fi
}

# 3. In the unit's sandbox the server reads the state, as it does outside it.
start outside "$server" "${options[@]}" --listen 127.0.0.1:0
outside_pid=$pid outside_port=$port
[ -n "$outside_port" ] || fail "the server did not start outside the sandbox"
run sandboxed "$work/unit.syscalls"
[ -n "$port" ] || fail "the server did not start in the unit's sandbox"
answer=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/do.asp" | tail -c 4)
outside_answer=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$outside_port/do.asp" | tail -c 4)
echo "/do.asp in the sandbox:$answer; outside:$outside_answer"
[ "$answer" = "$outside_answer" ] || fail "/do.asp answers$answer in the sandbox,$outside_answer outside"
[[ $answer == " 200" || $answer == " 503" ]] || fail "/do.asp answered$answer in the sandbox"
health=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$port/health" | tr -s '\n' ' ')
outside_health=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$outside_port/health" | tr -s '\n' ' ')
echo "/health in the sandbox: $health; outside: $outside_health"
kill -0 "$pid" 2>/dev/null || fail "the sandboxed server died answering /health"
[ "$health" = "$outside_health" ] || fail "the sandbox changes the clock state the server sees"
[[ $health == *" 200" || $health == *" 503" ]] || fail "/health answered $health"
sync_metrics() {  # the state and the kernel's estimate (0 s after a failed read)
  curl -s "http://127.0.0.1:$1/metrics" | grep -E '^timesync_clock_(synchronized|estimated_error_seconds) ' || true
}
inside=$(sync_metrics "$port")
[ -n "$inside" ] || fail "/metrics in the sandbox has no clock state"
[ "$inside" = "$(sync_metrics "$outside_port")" ] || fail "/metrics: '$inside' in the sandbox, '$(sync_metrics "$outside_port")' outside"
# A second of load in the sandbox (connections accepted, read, answered,
# logged): still serving.
wrk -t1 -c8 -d1s "http://127.0.0.1:$port/soft/002.htm" >"$work/wrk.out" 2>&1 || fail "wrk: $(cat "$work/wrk.out")"
kill -0 "$pid" 2>/dev/null || fail "the sandboxed server died under load"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/soft/002.htm")" = 200 ] ||
  fail "the sandboxed server no longer answers after the load"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "the sandboxed server ended with status $status after SIGTERM"
kill -TERM "$outside_pid"

# 3a. Roughtime in the same sandbox: the sockets passed by name, the key
# from a file only its owner reads (as the credential is), answers valid over
# UDP and TCP.
key=$work/roughtime-key.pem
openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null
chmod 600 "$key"
public=$("$server" --roughtime-key "$key" --print-roughtime-public-key)
[ "$(id -u)" = 0 ] && chown 64555:64555 "$key"
read -r -a rt_options <<<"$(sed -n 's/^ExecStart=\/usr\/bin\/timesync-server//p' "$roughtime_dropin" | tail -n 1 |
  sed "s#%d/roughtime-key#$key#")"
start roughtime-sandboxed "$pass_socket" tcp udp=roughtime tcp:same=roughtime -- "${user[@]}" "${sandbox[@]}" \
  "$work/unit.syscalls" "${restrictions[@]}" -- "$server" "${rt_options[@]}" --trust-local-clock
[ -n "$port" ] || fail "the server with Roughtime did not start in the unit's sandbox"
rt_address=$(sed -n 's/^pass_socket: 4 udp //p' "$work/roughtime-sandboxed.log" | head -n 1)
for transport in udp tcp; do
  "$roughtime_query" "$transport" "$rt_address" "$public" >"$work/rt-$transport.log" 2>&1 ||
    fail "Roughtime over $transport in the sandbox: $(cat "$work/rt-$transport.log")"
  echo "Roughtime over $transport in the sandbox: $(cat "$work/rt-$transport.log")"
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "the sandboxed server with Roughtime ended with status $status after SIGTERM"

# 3b. Without the passed socket the sandboxed server has no network to bind:
# the socket unit is its only way in.
status=0
alone=$(timeout 60 "${user[@]}" "${sandbox[@]}" "$work/unit.syscalls" "${restrictions[@]}" -- \
  "$server" "${options[@]}" --listen 127.0.0.1:0 2>&1) || status=$?
[ "$status" = 2 ] && [[ $alone == *"cannot listen on 127.0.0.1:0"* ]] ||
  fail "in the sandbox without a passed socket the server ended with $status: $alone"
echo "without the passed socket: status 2, $alone"

# 4. With @system-service alone the read is a forbidden call: systemd (and the
# sandbox) end the process with SIGSYS. So the unit's extra line is the one
# that lets the server read the state.
run without-clock-state "$work/system-service.syscalls"
[ -n "$port" ] && curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/health" || true
status=0
wait "$pid" || status=$?
[ "$status" = $((128 + 31)) ] || fail "without the clock-state system calls the server ended with status $status, not SIGSYS"
echo "without adjtimex/clock_adjtime: killed by SIGSYS, as systemd would"
echo PASS
