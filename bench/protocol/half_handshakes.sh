#!/usr/bin/env bash
# Our agent store server and nginx under the same crowd of half-done TLS handshakes: MEMBERS
# (600) connections from six loopback addresses (127.0.6.1-6), each sending one real ClientHello
# and nothing more, renewed as the server ends them (the hostile tests' crowd program). For
# SECONDS (20) seconds on each side in turn, a probe from 127.0.0.1 once a second (curl, a new
# TLS connection and one GET; our server answers 401 to the unsigned GET, nginx 200), and the
# server's CPU time (user + system, from /proc; nginx's over its workers). Prints for each side
# the probes answered within 1 s, the slowest, and the CPU seconds.
#
#   bench/protocol/half_handshakes.sh BUILD_DIR
#
# BUSY (0) busy loops on each processor run beside both sides alike. nginx runs as many workers
# as our server has I/O threads; each server in a session of its own. Bounded: 2 x SECONDS plus
# start-up.
set -euo pipefail
build=$(cd "${1:?usage: half_handshakes.sh BUILD_DIR}" && pwd)
tool="$build/bench/tools/protocol_load"
crowd="$build/core/pkg/node/secret-provider/secretprovider_crowd"
for b in "$tool" "$crowd"; do [ -x "$b" ] || { echo "half_handshakes: $b not built"; exit 0; }; done
command -v nginx >/dev/null 2>&1 || { echo "half_handshakes: nginx not available"; exit 0; }
seconds=${SECONDS_PER_SIDE:-20}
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

for _ in $(seq 1 $((busy * $(nproc)))); do
  setsid timeout $((2 * seconds + 120)) sh -c 'while :; do :; done' &
  pids+=($!)
done

ticks() {
  local total=0 p
  for p in "$@"; do
    set -- $(sed 's/^.*) //' "/proc/$p/stat")
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# One side: its name, its port, the pids whose CPU counts.
side() {
  local name=$1 port=$2; shift 2
  local sources=127.0.6.1,127.0.6.2,127.0.6.3,127.0.6.4,127.0.6.5,127.0.6.6
  mkfifo "crowd-$name.in"
  "$crowd" --port "$port" --sources "$sources" --members "$members" --send hello \
    --seconds $((seconds + 60)) < "crowd-$name.in" > "crowd-$name.out" &
  local crowd_pid=$!
  pids+=("$crowd_pid")
  exec {crowd_fd}>"crowd-$name.in"
  for _ in $(seq 1 3000); do grep -q ready "crowd-$name.out" 2>/dev/null && break; sleep 0.01; done
  local before after in_time=0 slowest=0 t start end
  before=$(ticks "$@")
  start=$(date +%s.%N)
  for _ in $(seq 1 "$seconds"); do
    t=$(curl -s -o /dev/null --max-time 5 --cacert ca.pem -w '%{time_total}' \
      "https://127.0.0.1:$port/object" || echo 5)
    in_time=$((in_time + $(python3 -c "print(1 if $t < 1 else 0)")))
    slowest=$(python3 -c "print(max($slowest, $t))")
    sleep 1
  done
  after=$(ticks "$@")
  end=$(date +%s.%N)
  exec {crowd_fd}>&-
  wait "$crowd_pid" 2>/dev/null || true
  python3 -c "print('%s: %d of %d probes within 1 s, slowest %.3f s; server CPU %.2f s in %.1f s' % ('$name', $in_time, $seconds, $slowest, ($after - $before) / $hz, $end - $start))"
}
echo "crowd of $members ClientHellos; busy loops per processor: $busy; load $(cut -d' ' -f1-3 /proc/loadavg)"
side ours "$ours_port" "$ours"
side nginx "$nginx_port" $(pgrep -P "$nginx_master" | tr '\n' ' ')
