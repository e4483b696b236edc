#!/usr/bin/env bash
# Our agent store server and nginx under the same crowd of half-done TLS handshakes: MEMBERS
# (600) connections from six loopback addresses (127.0.6.1-6), each sending one real ClientHello
# and nothing more, renewed as the server ends them (the hostile tests' crowd program). Each
# side in turn, ROUNDS (3) times, the side that goes first alternating: the crowd starts, and
# for SECONDS_PER_SIDE (75) seconds (longer than either server's handshake deadline, so that
# the renewals of a server that ends its half handshakes count) a probe from 127.0.0.1 once a
# second (curl, a new TLS connection and one GET; our server answers 401 to the unsigned GET,
# nginx 200). The server's CPU time (user + system, from /proc; nginx's over its workers) is
# taken from before the crowd's first connection to the end of the turn: both sides pay the
# crowd's first 600 handshakes, and then whatever renewals cost them. Prints for each turn the
# probes answered within 1 s, the slowest, the CPU seconds and the connections the server
# accepted, and the medians of our CPU over nginx's.
#
#   bench/protocol/half_handshakes.sh BUILD_DIR
#
# Run as root where unshare(1) can make a network namespace, the script runs in one of its own
# (its loopback up): the accepted connections are then counted from the namespace's TCP
# counters, and nothing else on the host's loopback mixes with the crowd.
#
# BUSY (0) busy loops on each processor run beside both sides alike. nginx runs as many workers
# as our server has I/O threads; each server in a session of its own. Bounded: 2 x ROUNDS x
# SECONDS_PER_SIDE plus start-up.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"
if [ -z "${HALF_HANDSHAKES_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
  unshare -n true 2>/dev/null; then
  exec env HALF_HANDSHAKES_NETNS=1 unshare -n bash "$here/half_handshakes.sh" "$@"
fi
[ -n "${HALF_HANDSHAKES_NETNS:-}" ] && ip link set lo up
build=$(cd "${1:?usage: half_handshakes.sh BUILD_DIR}" && pwd)
tool="$build/bench/tools/protocol_load"
crowd="$build/core/pkg/node/secret-provider/secretprovider_crowd"
for b in "$tool" "$crowd"; do [ -x "$b" ] || { echo "half_handshakes: $b not built"; exit 0; }; done
command -v nginx >/dev/null 2>&1 || { echo "half_handshakes: nginx not available"; exit 0; }
seconds=${SECONDS_PER_SIDE:-75}
rounds=${ROUNDS:-3}
members=${MEMBERS:-600}
busy=${BUSY:-0}
io_threads=2

work=$(mktemp -d /tmp/half-handshakes-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=bench 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext 2>/dev/null
# A client's first flight, never followed by the rest.
python3 - <<'PY'
import ssl
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
s = ctx.wrap_bio(incoming, outgoing)
try:
    s.do_handshake()
except ssl.SSLWantReadError:
    pass
open("hello", "wb").write(outgoing.read())
PY

mkfifo ours.in
setsid "$tool" serve srv.pem srv.key < ours.in > ours.out &
ours=$!
pids+=("$ours")
exec {ours_fd}>ours.in
for _ in $(seq 1 500); do grep -q '^port ' ours.out 2>/dev/null && break; sleep 0.01; done
ours_port=$(awk '/^port/ {print $2}' ours.out)
[ -n "$ours_port" ] || { echo "half_handshakes: our server did not start"; exit 1; }

mkdir -p www logs
echo object > www/object
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > nginx.conf <<CONF
worker_processes $io_threads;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/logs; proxy_temp_path $work/logs; fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs; scgi_temp_path $work/logs;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    root $work/www;
  }
}
CONF
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/object"
nginx -c "$work/nginx.conf"
for _ in $(seq 1 500); do [ -s "$work/nginx.pid" ] && break; sleep 0.01; done
nginx_master=$(cat "$work/nginx.pid")
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')

for _ in $(seq 1 $((busy * $(nproc)))); do
  setsid timeout $((2 * rounds * (seconds + 30) + 120)) sh -c 'while :; do :; done' &
  pids+=($!)
done

# Connections accepted in this network namespace so far (TCP's PassiveOpens); empty outside a
# namespace of the script's own, where the host's other connections would count too.
accepted() {
  [ -n "${HALF_HANDSHAKES_NETNS:-}" ] || return 0
  awk '$1 == "Tcp:" { if (!n) { for (i = 1; i <= NF; i++) if ($i == "PassiveOpens") n = i; next }
                      print $n }' /proc/net/snmp
}

# One turn: its name, its port, the pids whose CPU counts. Prints a line and keeps
# "cpu_seconds" in $work/<name>.rows.
side() {
  local name=$1 port=$2; shift 2
  local sources=127.0.6.1,127.0.6.2,127.0.6.3,127.0.6.4,127.0.6.5,127.0.6.6
  local before after opened opens in_time=0 probes=0 slowest=0 t end
  rm -f "crowd-$name.in" "crowd-$name.out"
  mkfifo "crowd-$name.in"
  opened=$(accepted)
  before=$(ticks "$@")
  "$crowd" --port "$port" --sources "$sources" --members "$members" --send hello \
    --seconds $((seconds + 60)) < "crowd-$name.in" > "crowd-$name.out" &
  local crowd_pid=$!
  pids+=("$crowd_pid")
  exec {crowd_fd}>"crowd-$name.in"
  end=$(($(date +%s) + seconds))
  while [ "$(date +%s)" -lt "$end" ]; do
    t=$(curl -s -o /dev/null --max-time 5 --cacert ca.pem -w '%{time_total}' \
      "https://127.0.0.1:$port/object" || echo 5)
    probes=$((probes + 1))
    read -r in_time slowest < <(awk -v t="$t" -v n="$in_time" -v s="$slowest" \
      'BEGIN { print n + (t < 1), (t > s ? t : s) }')
    sleep 1
  done
  after=$(ticks "$@")
  opens=$(accepted)
  exec {crowd_fd}>&-
  wait "$crowd_pid" 2>/dev/null || true
  local cpu
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  echo "$cpu" >> "$name.rows"
  echo "round $r, $name: $in_time of $probes probes within 1 s, slowest ${slowest} s; server CPU" \
    "$cpu s in $seconds s${opens:+; connections accepted $((opens - opened))}" \
    "(load $(cut -d' ' -f1 /proc/loadavg))"
  # Until the server has seen every crowd connection end.
  sleep 2
}
echo "crowd of $members ClientHellos; $rounds rounds of $seconds s each side; busy loops per" \
  "processor: $busy; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 1 ]; then
    side ours "$ours_port" "$ours"
    side nginx "$nginx_port" $nginx_workers
  else
    side nginx "$nginx_port" $nginx_workers
    side ours "$ours_port" "$ours"
  fi
done
paste ours.rows nginx.rows | python3 -c '
import sys, statistics
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
ours = statistics.median(r[0] for r in rows); theirs = statistics.median(r[1] for r in rows)
ratio = statistics.median(r[0] / max(r[1], 0.01) for r in rows)
print("median server CPU under the crowd: ours %.2f s, nginx %.2f s; ours / nginx (median of the rounds): %.2f (goal: at most 2)" % (ours, theirs, ratio))
'
