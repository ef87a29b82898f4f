# Several timesync-server instances on loopback ports and a real nginx in front
# of them, configured with deploy/nginx/timesync.conf; sourced by
# tests/deploy/failover.sh and bench/failover.sh. Expects $server (the binary)
# and $work (an empty temporary folder).
#   start_instance NAME OPTIONS...   instance_port[NAME], instance_pid[NAME], $work/NAME.log;
#                                    the cap per client address raised as the unit raises it
#   start_front [--per-address N] NAME...
#                                    nginx before those instances: front_port (HTTP),
#                                    front_tls_port (HTTPS, certificate $work/cert.pem),
#                                    $work/access.log with the upstream tries of each request;
#                                    with --per-address, N connections and no request rate
#                                    limit per client address (for a load generator)
#   wrk_counting OPTIONS... URL      wrk, and the answers by status at the end
#   stop_all                         ends every process started here
#   trust_option                     --trust-local-clock (this machine's kernel calls
#                                    its clock unsynchronized)
cluster_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$cluster_dir/../support/testlib.sh"  # start_listening, wait_until, wait_while_running, wait_for_line
deploy_conf="$cluster_dir/../../deploy/nginx/timesync.conf"
declare -A instance_port instance_pid
trust_option=(--trust-local-clock)
# Every instance gets the unit's cap on connections per client address: nginx,
# or wrk, is one address with more connections than the default allows.
address_cap=(--max-connections-per-address 20000)
cluster_pids=()
front_pid=

stop_all() {
  local pid
  for pid in "${cluster_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_instance() {  # name options...
  local name=$1 listening=0
  shift
  start_listening "$work/$name.log" "$server" --listen 127.0.0.1:0 "${address_cap[@]}" "$@" && listening=1
  instance_pid[$name]=$started_pid
  cluster_pids+=("$started_pid")
  if [ "$listening" = 0 ]; then
    echo "instance $name did not start:" >&2
    cat "$work/$name.log" >&2
    return 1
  fi
  instance_port[$name]=$started_port
}

# deploy/nginx/timesync.conf with loopback addresses: the instances in place of
# its upstream lines, free ports in place of 80 and 443, a certificate made
# here, and, given a cap, the per-address connection cap and request rate for
# a load generator that is one address. Fails unless every one of these was
# found.
front_config() {  # per-address-cap|"" ports...
  local cap=$1
  shift
  awk -v ports="$*" -v http="$front_port" -v https="$front_tls_port" -v cap="$cap" \
      -v cert="$work/cert.pem" -v key="$work/key.pem" '
    BEGIN { n = split(ports, port, " ") }
    /^ *server [^ ]+ max_fails=/ {
      if (++upstream > n) next
      sub(/server [^ ]+/, "server 127.0.0.1:" port[upstream]); print; next
    }
    /^ *listen \[::\]:/ { next }
    /^ *listen 80;/ { sub(/80;/, "127.0.0.1:" http ";"); found["http"]++ }
    /^ *listen 443 ssl;/ { sub(/443 ssl;/, "127.0.0.1:" https " ssl;"); found["https"]++ }
    /^ *ssl_certificate / { sub(/ [^ ]+;/, " " cert ";"); found["cert"]++ }
    /^ *ssl_certificate_key / { sub(/ [^ ]+;/, " " key ";"); found["key"]++ }
    /^ *limit_conn timesync_per_address / { if (cap != "") sub(/[0-9]+;/, cap ";"); found["cap"]++ }
    /^ *limit_req_zone .* rate=[0-9]+r\/s;/ { if (cap != "") sub(/rate=[0-9]+r\/s;/, "rate=1000000r/s;"); found["rate"]++ }
    { print }
    END {
      if (upstream < n) { print "timesync.conf: fewer upstream lines than instances" > "/dev/stderr"; exit 1 }
      split("http https cert key cap rate", need, " ")
      for (i in need) if (found[need[i]] != 1) { print "timesync.conf: no single " need[i] " line" > "/dev/stderr"; exit 1 }
    }' "$deploy_conf"
}

start_front() {  # [--per-address N] names...
  local cap= name ports=()
  if [ "$1" = --per-address ]; then cap=$2; shift 2; fi
  for name in "$@"; do ports+=("${instance_port[$name]}"); done
  front_port=$(free_port)
  front_tls_port=$(free_port)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  mkdir -p "$work/tmp"
  front_config "$cap" "${ports[@]}" >"$work/timesync.conf"
  cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  log_format tries '\$status \$request_uri upstream \$upstream_addr \$upstream_status';
  access_log $work/access.log tries buffer=64k flush=1s;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  include $work/timesync.conf;
}
NGINX
  nginx -p "$work/" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
  front_pid=$!
  cluster_pids+=($!)
  wait_while_running "$front_pid" 60 curl -s -o /dev/null "http://127.0.0.1:$front_port/soft/002.htm" && return 0
  echo "nginx did not start:" >&2
  cat "$work/nginx-error.log" >&2
  return 1
}

# wrk with the status-counting script; prints wrk's report.
wrk_counting() {  # wrk options... url
  wrk -s "$cluster_dir/statuses.lua" "$@"
}
