#!/usr/bin/env bash
# Time for three masters on loopback to converge on 10,000 objects from scratch.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
tool="$build/bench/tools/sync_converge"
[ -x "$tool" ] || { echo "sync: $tool not built"; exit 0; }
work=$(mktemp -d /tmp/sync-bench-pki-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=bench 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext 2>/dev/null
"$tool" srv.pem srv.key ca.pem "${OBJECTS:-10000}"
