#!/usr/bin/env bash
# Signed GETs against the agent store server on loopback, as a ratio of the same number of plain
# GETs of the same static file served by nginx over HTTPS on this machine: a 4 KiB object with
# CLIENTS (64) clients and a 256 KiB one with LARGE_CLIENTS (8). Two modes: the
# server over the in-memory store, and over the directory store the seeder runs (the object a
# file of its directory, nginx serving the same file).
#
# Made fair: nginx runs as many workers as our server has I/O threads (its handler threads are
# extra and shown), both allow TLS 1.2 and 1.3 (so both negotiate 1.3 with the client), both
# close a kept-alive connection after 100 requests or 5 s idle, each server runs in a session of
# its own (nginx puts itself in one; the scheduler gives each session its part of a processor
# before it shares that part among the session's processes), and the two sides take turns over
# ROUNDS (5) rounds of SECONDS_PER_RUN seconds with CLIENTS keep-alive clients each. Besides requests
# per second, the CPU time the server process used per request is printed (user + system, from
# /proc; for nginx the sum over its workers), and the load tool's own CPU per request: both
# sides get the same light keep-alive client (protocol_load), ours with one signature made
# before the run (the server checks it on every request). Bounded: 4 x ROUNDS x 2 x
# SECONDS_PER_RUN seconds. nginx comes from scripts/install-deps --bench.
#
# The ratios are those of each round's two turns, which run one after the other, and their
# median over the rounds: a machine whose speed drifts over a run (a shared host) moves both
# turns of a round alike. Each round runs every mode (so that no mode gets only the early or
# the late part of the run), and the side that goes first alternates from round to round. The
# goal is the agent store doing at least nginx's requests per second at no more CPU per
# request. On a machine of six processors or more, both servers run on the same
# two processors and the load tool on the others (PIN=0: no pinning), so that neither side
# shares its processors with the clients.
#
# Contention (CONTENTION=1, the default; 0 leaves it out): the same rounds again with BUSY (2)
# busy loops on each of the servers' processors (on every processor without pinning), started
# before a round's first turn and ended after its last, so that both sides share their
# processors alike, as a master's store server shares its processors with etcd and the API
# server. Its ratios are printed beside the quiet ones.
#
# Then FLOOD_ROUNDS (5) rounds of hostile clients (protocol_load flood: large uploads, a
# thousand unread pipelines, unread GETs of a large object) against the directory store
# server, with its resident memory before the first and after each round: what a flood leaves
# behind once its connections are gone.
set -euo pipefail
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/common.sh"
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
tool="$build/bench/tools/protocol_load"
[ -x "$tool" ] || { echo "protocol: $tool not built"; exit 0; }
seconds=${SECONDS_PER_RUN:-3}
clients=${CLIENTS:-64}
large_clients=${LARGE_CLIENTS:-8}
rounds=${ROUNDS:-5}
io_threads=2  # the server's I/O threads (ServerOptions::io_threads)
server_cpus= client_cpus= on_server=() on_client=()
if [ "${PIN:-1}" != 0 ] && [ "$(nproc)" -ge 6 ] && command -v taskset >/dev/null 2>&1; then
  server_cpus=0-1 client_cpus=2-$(($(nproc) - 1))
  on_server=(taskset -c "$server_cpus") on_client=(taskset -c "$client_cpus")  # taskset execs
fi
# The load tool in a session of its own too, for either side alike: in the script's session it
# would share one part of its processors with whatever else runs there.
on_client=(setsid "${on_client[@]}")
# Busy loops for the contention rounds: BUSY on each of the servers' processors (on each
# processor when they are not pinned). Each ends by itself a minute after its round should have
# ended, should the script be killed before it could end them.
busy=${BUSY:-2}
busy_start() {
  local cpus n i
  if [ -n "$server_cpus" ]; then
    cpus=$(( ${server_cpus#*-} - ${server_cpus%-*} + 1 ))
  else
    cpus=$(nproc)
  fi
  n=$((busy * cpus))
  for i in $(seq 1 "$n"); do
    # Each in a session of its own, as another service (etcd, the API server) would be: they
    # take the same part of the processors from either server.
    setsid "${on_server[@]}" timeout $((8 * seconds + 60)) sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}
busy_stop() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}

work=$(mktemp -d /tmp/protocol-bench-XXXXXX)
ours_pid=
dir_pid=
busy_pids=()
# Each step whatever the one before did (a server that is gone already fails its kill, which
# would end the trap under set -e and leave the others running).
cleanup() {
  busy_stop
  if [ -n "$ours_pid" ]; then kill "$ours_pid" 2>/dev/null || true; fi
  if [ -n "$dir_pid" ]; then kill "$dir_pid" 2>/dev/null || true; fi
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=bench 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext 2>/dev/null

if ! command -v nginx >/dev/null 2>&1; then
  echo "nginx not available (scripts/install-deps --bench): no baseline"
  exit 0
fi

# One of our servers: its mode's extra arguments; sets $port_out to its port.
start_ours() {
  local name=$1; shift
  mkfifo "$name.in"
  # In a session of its own, as nginx puts itself when it starts (and as a service runs): the
  # scheduler shares a processor between sessions first (autogroups) and only then between the
  # processes of one, so a server left in this script's session would share one session's part
  # with whatever else runs in it (its clients, a shell's builds) while nginx has a whole part.
  # setsid execs (a background child of a script leads no process group), so $! is the server.
  setsid "${on_server[@]}" "$tool" serve srv.pem srv.key "$@" < "$name.in" > "$name.out" &
  eval "${name}_pid=$!"
  eval "exec {${name}_fd}>\"$name.in\""  # the server serves until this closes
  for _ in $(seq 1 500); do grep -q '^port ' "$name.out" 2>/dev/null && break; sleep 0.01; done
  port_out=$(awk '/^port/ {print $2}' "$name.out")
  [ -n "$port_out" ] || { echo "protocol: our $name server did not start"; exit 1; }
}
start_ours ours
ours_port=$port_out
mkdir -p store
start_ours dir "$work/store"
dir_port=$port_out

mkdir -p www logs
cp store/data/node/object store/data/node/large www/
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > nginx.conf <<CONF
worker_processes $io_threads;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100;
  keepalive_timeout 5s;
  client_body_temp_path $work/logs; proxy_temp_path $work/logs; fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs; scgi_temp_path $work/logs;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    root $work/www;
  }
}
CONF
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/object" "$work/www/large"
"${on_server[@]}" nginx -c "$work/nginx.conf"
for _ in $(seq 1 500); do [ -s "$work/nginx.pid" ] && break; sleep 0.01; done
nginx_master=$(cat "$work/nginx.pid")
session() { ps -o sid= -p "$1" | tr -d ' '; }
for p in "$ours_pid" "$dir_pid"; do
  [ "$(cat "/proc/$p/comm")" = protocol_load ] || { echo "protocol: pid $p is not our server"; exit 1; }
  [ "$(session "$p")" = "$p" ] || { echo "protocol: our server $p leads no session"; exit 1; }
done
[ "$(session "$nginx_master")" = "$nginx_master" ] ||
  echo "protocol: warning: nginx leads no session of its own"

# One turn: the pids whose CPU counts, then the load command. Prints "rps us_per_request
# client_us_per_request".
turn() {
  local pids=$1; shift
  local before after out reqs client p
  for p in $pids; do
    [ -d "/proc/$p" ] || { echo "protocol: server process $p is gone" >&2; exit 1; }
  done
  before=$(ticks $pids)
  out=$("$@")
  after=$(ticks $pids)
  reqs=$(awk '/^requests / {print $2}' <<<"$out")
  client=$(awk '/^client_us_per_request / {print $2}' <<<"$out")
  python3 -c "r=$reqs; print('%.0f %.1f %s' % (r / $seconds, ($after - $before) * 1e6 / $hz / max(r, 1), '$client'))"
}

# One mode's turn on each side, printed and kept in $work/<slug>.rows: its name, our server's
# pid and port, the object, the clients, and which side goes first.
mode() {
  local name=$1 pid=$2 our_port=$3 object=$4 clients=$5 first=$6 o n
  local ours=(turn "$pid" "${on_client[@]}" "$tool" load-ours "$our_port" ca.pem "$seconds" "$clients"
    "$object")
  local theirs=(turn "$(pgrep -P "$nginx_master" | tr '\n' ' ')" "${on_client[@]}" "$tool" load-url
    "https://127.0.0.1:$port/$object" ca.pem "$seconds" "$clients" "$object")
  if [ "$first" = ours ]; then
    o=$("${ours[@]}")
    n=$("${theirs[@]}")
  else
    n=$("${theirs[@]}")
    o=$("${ours[@]}")
  fi
  read -r o_rps o_cpu o_client <<<"$o"
  read -r n_rps n_cpu n_client <<<"$n"
  echo "$name round $r: agent store $o_rps req/s, $o_cpu us CPU/req (client $o_client);" \
    "nginx $n_rps req/s, $n_cpu us CPU/req (client $n_client)"
  echo "$o $n" >> "$work/${name// /_}.rows"
}

# The medians of one mode over the rounds.
summary() {
  local name=$1
  NAME=$name python3 -c '
import os, sys, statistics
name = os.environ["NAME"]
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
o_rps = statistics.median(r[0] for r in rows); o_cpu = statistics.median(r[1] for r in rows)
n_rps = statistics.median(r[3] for r in rows); n_cpu = statistics.median(r[4] for r in rows)
rps = statistics.median(r[0] / r[3] for r in rows); cpu = statistics.median(r[1] / r[4] for r in rows)
print("%s median: agent store %.0f req/s, %.1f us CPU/req; nginx %.0f req/s, %.1f us CPU/req" % (name, o_rps, o_cpu, n_rps, n_cpu))
goal = "at least 0.90" if name.startswith("contended") else "at least 1.00"
cpu_goal = ", goal: at most 1.00" if not name.startswith("contended") else ""
print("%s ratio agent store / nginx (median of the rounds): %.2f of its requests per second (goal: %s), %.2f x its CPU per request%s" % (name, rps, goal, cpu, cpu_goal))
' < "$work/${name// /_}.rows"
}

echo "protocol: $clients keep-alive clients on the 4 KiB object, $large_clients on the 256 KiB one;" \
  "$rounds rounds of ${seconds} s each side, every mode in each round, the sides taking turns" \
  "to go first;" \
  "ours: $io_threads I/O threads (+ 8 handler threads, idle for reads from memory); nginx: $io_threads workers" \
  "${server_cpus:+(servers on processors $server_cpus, clients on $client_cpus)}"
modes=("memory 4 KiB" "directory 4 KiB" "memory 256 KiB" "directory 256 KiB")
# The machine's load average (one minute) as each phase begins and ends: ratios taken while
# other work runs on the host move with it, and are read beside it.
loads="load average at the start: $(cut -d' ' -f1 /proc/loadavg)"
# One round of every mode; the names get the prefix given ("" or "contended ").
round() {
  local r=$1 prefix=$2 first=ours
  [ $((r % 2)) = 0 ] && first=nginx
  mode "${prefix}memory 4 KiB" "$ours_pid" "$ours_port" object "$clients" "$first"
  mode "${prefix}directory 4 KiB" "$dir_pid" "$dir_port" object "$clients" "$first"
  mode "${prefix}memory 256 KiB" "$ours_pid" "$ours_port" large "$large_clients" "$first"
  mode "${prefix}directory 256 KiB" "$dir_pid" "$dir_port" large "$large_clients" "$first"
}
for r in $(seq 1 "$rounds"); do round "$r" ""; done
loads+=", after the quiet rounds: $(cut -d' ' -f1 /proc/loadavg)"
if [ "${CONTENTION:-1}" != 0 ]; then
  echo "protocol, contended: $busy busy loops on each of the servers' processors" \
    "(${server_cpus:-every processor}) during every turn"
  for r in $(seq 1 "$rounds"); do
    busy_start
    round "$r" "contended "
    busy_stop
  done
  loads+=", after the contended rounds: $(cut -d' ' -f1 /proc/loadavg)"
fi
echo "protocol: $loads"
for m in "${modes[@]}"; do
  summary "$m"
  if [ "${CONTENTION:-1}" != 0 ]; then summary "contended $m"; fi
done

rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
idle_fds=$(fds "$dir_pid")
line="flood: the directory store server's resident MB before: $(rss "$dir_pid")"
for r in $(seq 1 "${FLOOD_ROUNDS:-5}"); do
  "${on_client[@]}" "$tool" flood "$dir_port" >/dev/null
  # Until the server has closed what the round left (at most 30 s), and then until its memory
  # stops falling (at most 5 s): a connection's descriptor closes before its session has ended
  # and given its buffers back, and the allocator's pages go back once the last has.
  for _ in $(seq 1 300); do [ "$(fds "$dir_pid")" -le "$idle_fds" ] && break; sleep 0.1; done
  was=$(rss "$dir_pid")
  for _ in $(seq 1 25); do
    sleep 0.2
    now=$(rss "$dir_pid")
    python3 -c "import sys; sys.exit(0 if $now < $was else 1)" || break
    was=$now
  done
  line+=", after round $r: $now"
done
echo "$line"
