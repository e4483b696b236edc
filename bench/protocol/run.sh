#!/usr/bin/env bash
# Signed 4 KiB GETs against the agent store server on loopback, as a ratio of the same GETs
# served by nginx from a static file over HTTPS on this machine. Bounded: a few seconds each.
set -euo pipefail
build=$1
tool="$build/bench/tools/protocol_load"
[ -x "$tool" ] || { echo "protocol: $tool not built"; exit 0; }
seconds=${SECONDS_PER_RUN:-3}
threads=${THREADS:-4}
work=$(mktemp -d /tmp/protocol-bench-XXXXXX)
trap '[ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=bench 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext 2>/dev/null

ours=$("$tool" ours srv.pem srv.key ca.pem "$seconds" "$threads" | awk '/requests_per_second/ {print $2}')
echo "agent store: $ours signed GETs/s ($threads threads, keep-alive)"

if ! command -v nginx >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light >/dev/null 2>&1 || true
  fi
fi
if ! command -v nginx >/dev/null 2>&1; then
  echo "nginx not available: no baseline"
  exit 0
fi
mkdir -p www logs
head -c 4096 /dev/zero | tr '\0' x > www/object
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > nginx.conf <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/logs; proxy_temp_path $work/logs; fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs; scgi_temp_path $work/logs;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/srv.pem;
    ssl_certificate_key $work/srv.key;
    root $work/www;
  }
}
CONF
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/object"
nginx -c "$work/nginx.conf"
sleep 0.5
base=$("$tool" url "https://127.0.0.1:$port/object" ca.pem "$seconds" "$threads" | awk '/requests_per_second/ {print $2}')
echo "nginx static file: $base GETs/s"
python3 -c "print('ratio agent store / nginx: %.2f (goal: at least 0.5)' % ($ours / $base))"
