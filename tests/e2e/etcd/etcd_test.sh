#!/usr/bin/env bash
# tolvo etcd backup, ctl and restore against a real etcd (Debian's etcd-server 3.4) serving
# TLS on loopback ports, with the container engine's client replaced on PATH by a stand-in
# that runs the container's etcdctl directly (docker-standin.sh). Checks: the snapshot that
# backup delivers is one that `etcdctl snapshot status` accepts, restore places it as the etcd
# pod's restore file and files the restore would refuse (random bytes, empty, truncated, text,
# and files with a right digest whose pages are not there, whose page size is wrong, whose tree
# a restore cannot walk or whose revisions it reads without end) are refused before anything
# is scheduled, the etcd pod's restore step (run by sh with the real etcdctl) keeps the live
# data when the snapshot cannot be restored and replaces it when it can, an etcd started from
# the restored data serves the keys, so does one restored from a snapshot of a live etcd after
# compaction and defragmentation, a scheduled restore is never replaced, and workers run
# nothing.
#
# Everything lives in a temporary directory, the node's host paths too (tolvo-test-config
# writes the configurations); the etcd processes started here are stopped on exit. Every
# failure of an etcd command ends it with status 1. Skips (77) without etcd, etcdctl, openssl
# or python3.
set -u
# As root, in a network namespace of the test's own with only its loopback: the ports etcd
# listens on are then nobody else's. Elsewhere it stays where it is.
if [ "${ETCD_E2E_OWN_NET:-}" != 1 ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec env ETCD_E2E_OWN_NET=1 unshare --net bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$@"
fi
tolvo=$1
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
here=$(cd "$(dirname "$0")" && pwd)
for p in etcd etcdctl openssl python3; do
  command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/etcd-e2e-XXXXXX)
etcd_pids=()
cleanup() {
  local p
  for p in "${etcd_pids[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }

# ---- certificates: a CA, the server's pair (127.0.0.1) and etcdctl's client pair ----
safe=$work/safe
mkdir -p "$safe/current" "$work/pki"
pair() {  # name, subject, extensions
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$2" \
    -keyout "$work/pki/$1.key" -out "$work/pki/$1.csr" 2>/dev/null &&
    printf '%b' "$3" >"$work/pki/$1.ext" &&
    openssl x509 -req -in "$work/pki/$1.csr" -CA "$work/pki/ca.crt" -CAkey "$work/pki/ca.key" -CAcreateserial \
      -days 2 -extfile "$work/pki/$1.ext" -out "$work/pki/$1.crt" 2>/dev/null
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=etcd-ca -days 2 \
  -keyout "$work/pki/ca.key" -out "$work/pki/ca.crt" 2>/dev/null || { echo "cannot make the CA"; exit 1; }
pair server etcd "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth" || { echo "cannot make the server pair"; exit 1; }
pair client etcdclient "extendedKeyUsage=clientAuth" || { echo "cannot make the client pair"; exit 1; }
cp "$work/pki/ca.crt" "$safe/current/ca.crt"
cp "$work/pki/client.crt" "$safe/current/etcdclient.crt"
cp "$work/pki/client.key" "$safe/current/etcdclient.key"
client_tls=(--cacert "$work/pki/ca.crt" --cert "$work/pki/client.crt" --key "$work/pki/client.key")

# ---- etcd on loopback ports ----
# In the test's own network namespace, etcd's usual ports (one etcd runs at a time). Elsewhere
# two ports that are free now; etcd may still lose one to another process before it binds, in
# which case it exits with "address already in use" and new ports are taken.
attempts=1
[ "${ETCD_E2E_OWN_NET:-}" = 1 ] || attempts=5
free_ports() {
  if [ "${ETCD_E2E_OWN_NET:-}" = 1 ]; then
    echo 2379 2380
    return
  fi
  python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])'
}
endpoint=
start_etcd() {  # name, data directory
  local attempt cport pport pid deadline
  for attempt in $(seq 1 "$attempts"); do
    read -r cport pport < <(free_ports)
    etcd --name "$1" --data-dir "$2" \
      --listen-client-urls "https://127.0.0.1:$cport" --advertise-client-urls "https://127.0.0.1:$cport" \
      --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
      --initial-cluster "$1=http://127.0.0.1:$pport" \
      --cert-file "$work/pki/server.crt" --key-file "$work/pki/server.key" \
      --client-cert-auth --trusted-ca-file "$work/pki/ca.crt" >"$work/$1.log" 2>&1 &
    pid=$!
    etcd_pids+=("$pid")
    # Healthy, or ended: the condition, with a wide bound for a loaded machine.
    deadline=$((SECONDS + 120))
    while kill -0 "$pid" 2>/dev/null; do
      if ETCDCTL_API=3 etcdctl --endpoints "https://127.0.0.1:$cport" "${client_tls[@]}" --command-timeout 5s \
        endpoint health >/dev/null 2>&1; then
        endpoint="https://127.0.0.1:$cport"
        return 0
      fi
      if [ "$SECONDS" -ge "$deadline" ]; then
        echo "etcd $1 was not healthy within 120 s"
        tail -n 20 "$work/$1.log"
        return 1
      fi
      sleep 0.2
    done
    wait "$pid"
    if ! grep -q "address already in use" "$work/$1.log"; then
      echo "etcd $1 ended"
      tail -n 20 "$work/$1.log"
      return 1
    fi
  done
  echo "etcd $1: no free ports after $attempts attempts"
  return 1
}
stop_etcd() {  # the last one started
  local pid=${etcd_pids[-1]}
  kill "$pid" && wait "$pid" 2>/dev/null
  unset 'etcd_pids[-1]'
}
ctl() { ETCDCTL_API=3 etcdctl --endpoints "$endpoint" "${client_tls[@]}" "$@"; }

start_etcd original "$work/original.etcd" || exit 1
ctl put /registry/a "first value" >/dev/null && ctl put /registry/b "second" >/dev/null &&
  ctl put /registry/c "$(printf 'x%.0s' $(seq 1 200))" >/dev/null || { echo "cannot write keys"; exit 1; }
# 3000 keys more, in transactions of 100, so that the "key" bucket is a tree of branch and leaf
# pages.
value=$(printf 'v%.0s' $(seq 1 200))
for b in $(seq 0 29); do
  { echo; for i in $(seq $((b * 100 + 1)) $((b * 100 + 100))); do echo "put /bulk/$i $value"; done; echo; echo; } |
    ctl txn >/dev/null || { echo "cannot write the bulk keys"; exit 1; }
done

# ---- the node: the etcd pod's container as the rendered manifest describes it ----
pd=$work/pd
mkdir -p "$work/cluster/manifests" "$work/etc" "$work/logs" "$work/bin" "$work/backups"
cat >"$work/cluster/manifests/etcd.manifest" <<YAML
apiVersion: v1
kind: Pod
metadata: {name: k8s-etcd, namespace: kube-system}
spec:
  hostNetwork: true
  containers:
    - name: etcd
      image: "registry.test/etcd:3.4"
      env:
        - {name: DATA_DIRECTORY, value: /var/etcd/data}
        - {name: ETCDCTL_CACERT, value: /srv/kubernetes/current/ca.crt}
        - {name: ETCDCTL_CERT, value: /srv/kubernetes/current/etcdclient.crt}
        - {name: ETCDCTL_KEY, value: /srv/kubernetes/current/etcdclient.key}
        - {name: ETCDCTL_API, value: "3"}
      volumeMounts:
        - {name: srvkube, mountPath: "/srv/kubernetes:Z,ro"}
        - {name: varetcd, mountPath: "/var/etcd:Z"}
  volumes:
    - {name: srvkube, hostPath: {path: "$safe"}}
    - {name: varetcd, hostPath: {path: "$pd/etcd"}}
YAML
node_config() {  # is_master
  cat <<YAML
cluster: {name: demo}
node_group: $([ "$1" = true ] && echo master || echo workers)
is_master: $1
master_number: 1
node_ordinal: 0
tolvo_cloud_provider: {type: bare}
secret_provider: {type: dir}
master_addresses: {static: [127.0.0.1]}
etcd_storage: {path: $pd}
tolvo:
  fixed: {log_dir: $work/logs, cluster_config_dir: $work/cluster, safe_config_dir: $safe}
  docker_image: {etcd: 'registry.test/etcd:3.4'}
YAML
}
node_config true | "$TOLVO_TEST_CONFIG" "$work" "$work/etc/master.yaml" || exit 1
node_config false | "$TOLVO_TEST_CONFIG" "$work" "$work/etc/worker.yaml" || exit 1
cp "$here/docker-standin.sh" "$work/bin/docker"
export DOCKER_LOG=$work/docker.log EXPECT_IMAGE=registry.test/etcd:3.4 ETCD_ENDPOINT=$endpoint
export PATH="$work/bin:$PATH"
: >"$DOCKER_LOG"

# The arguments of the last docker run, one per line.
last_run() { awk 'BEGIN{RS=""} {last=$0} END{print last}' "$DOCKER_LOG"; }
run_prefix="run
--rm
--volume
/tmp:/tmp:Z
--volume
$safe:/srv/kubernetes:Z,ro
--volume
$pd/etcd:/var/etcd:Z
--network
host
-e
ETCDCTL_API=3
-e
DATA_DIRECTORY=/var/etcd/data
-e
ETCDCTL_CACERT=/srv/kubernetes/current/ca.crt
-e
ETCDCTL_CERT=/srv/kubernetes/current/etcdclient.crt
-e
ETCDCTL_KEY=/srv/kubernetes/current/etcdclient.key
registry.test/etcd:3.4
etcdctl"

# ---- backup ----
snap=$work/backups/etcd.db
out=$("$tolvo" etcd backup -f "$snap" --config "$work/etc/master.yaml" 2>&1)
status=$?
[ "$status" -eq 0 ] && ok || bad "backup: status $status"
if [ -s "$snap" ]; then ok; else bad "backup: no snapshot at $snap"; echo "$out"; fi
[ "$(stat -c %a "$snap" 2>/dev/null)" = 600 ] && ok || bad "backup: mode $(stat -c %a "$snap" 2>/dev/null), want 600"
saved=$(last_run)
tmpdir=$(sed -n 's|^\(/tmp/tolvo-etcd-backup-[^/]*\)/snap.db$|\1|p' <<<"$saved")
if [ "$saved" = "$run_prefix
snapshot
save
$tmpdir/snap.db" ] && [ -n "$tmpdir" ]; then ok; else bad "backup: docker was run with"; echo "$saved"; fi
[ -n "$tmpdir" ] && [ ! -e "$tmpdir" ] && ok || bad "backup: the snapshot directory $tmpdir stays"
status_json=$(ETCDCTL_API=3 etcdctl snapshot status "$snap" -w json 2>&1)
if python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if d["totalKey"] >= 3 and d["hash"] else 1)' \
  "$status_json"; then ok; else bad "backup: etcdctl snapshot status: $status_json"; fi

# A snapshot of the live etcd after compaction and defragmentation: half the bulk keys deleted,
# the history before compacted away, the database rewritten.
ctl del /bulk/1 --prefix >/dev/null && ctl del /bulk/3 --prefix >/dev/null &&
  rev=$(ctl endpoint status -w json | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["Status"]["header"]["revision"])') &&
  ctl compaction "$rev" >/dev/null && ctl defrag >/dev/null && ctl snapshot save "$work/compacted.db" >/dev/null 2>&1 &&
  ok || bad "cannot make the compacted snapshot"
bulk_left=$(ctl get /bulk/ --prefix --keys-only | grep -c .)
[ "$bulk_left" = 1777 ] && ok || bad "compaction: $bulk_left bulk keys left, not 3000 - 1111 - 112"

# A snapshot that cannot be delivered is a failed backup.
out=$("$tolvo" etcd backup -f "$work/missing/dir/etcd.db" --config "$work/etc/master.yaml" 2>&1)
status=$?
[ "$status" -eq 1 ] && grep -qF "ERROR: Error moving snapshot to final destination: " <<<"$out" && ok ||
  { bad "backup to a missing directory: status $status"; echo "$out"; }

# ---- ctl ----
out=$("$tolvo" etcd ctl --config "$work/etc/master.yaml" -- get /registry/a --print-value-only 2>&1)
status=$?
[ "$status" -eq 0 ] && grep -qF "INFO: Command stdout:" <<<"$out" && grep -qF "first value" <<<"$out" && ok ||
  { bad "ctl: status $status"; echo "$out"; }
[ "$(last_run)" = "$run_prefix
get
/registry/a
--print-value-only" ] && ok || { bad "ctl: docker was run with"; last_run; }
# etcdctl's own failure is the command's.
out=$("$tolvo" etcd ctl --config "$work/etc/master.yaml" -- no-such-etcdctl-command 2>&1)
status=$?
[ "$status" -eq 1 ] && grep -qF "ERROR: Cannot run etcdctl in docker: " <<<"$out" && ok ||
  { bad "ctl of a failing etcdctl: status $status"; echo "$out"; }

# ---- restore: a file the restore would refuse is never scheduled ----
[ ! -e "$pd" ] && ok || bad "restore: the etcd disk exists before the restore"
head -c 20512 /dev/urandom >"$work/random.db"
: >"$work/empty.db"
head -c $(($(stat -c %s "$snap") / 2)) "$snap" >"$work/truncated.db"
printf 'key=value\n' >"$work/text.db"
for c in "random.db|it does not begin with an etcd database" "empty.db|the file is empty" \
  "truncated.db|it does not end with the SHA-256 digest of its content" \
  "text.db|it does not begin with an etcd database"; do
  f=$work/${c%%|*}
  out=$("$tolvo" etcd restore -f "$f" --config "$work/etc/master.yaml" 2>&1)
  status=$?
  if [ "$status" -eq 1 ] && grep -qF "ERROR: Cannot schedule the restore from $f: not an etcd snapshot: ${c#*|}" <<<"$out" &&
    ! grep -qF "Scheduled database restore" <<<"$out" && [ ! -e "$pd/etcd/restore.db" ] &&
    [ -z "$(ls -A "$pd/etcd")" ]; then ok; else bad "restore of ${c%%|*}: status $status"; echo "$out"; ls -la "$pd/etcd"; fi
done
# What etcd's own restore says of the same files (the check refuses no snapshot it would take).
for f in random.db empty.db truncated.db; do
  rm -rf "$work/check.etcd"
  if ETCDCTL_API=3 etcdctl snapshot restore "$work/$f" --data-dir "$work/check.etcd" >/dev/null 2>&1; then
    bad "etcdctl restores $f"
  else ok; fi
done

# Files made from the backup that etcd cannot restore although their digest is right: pages
# that are not there, a page size bbolt cannot use. None is scheduled, each for its reason.
mkdir -p "$work/unrestorable"
damaged=$(python3 "$here/unrestorable.py" "$snap" "$work/unrestorable") && [ "$(grep -c . <<<"$damaged")" = 14 ] &&
  ok || { bad "cannot make the unrestorable files"; echo "$damaged"; }
while IFS='|' read -r f reason; do
  if [ -z "$reason" ]; then
    # Made as the one before it, with revisions the restore moves past: scheduled, and etcd
    # restores it.
    out=$("$tolvo" etcd restore -f "$f" --config "$work/etc/master.yaml" 2>&1)
    status=$?
    [ "$status" -eq 0 ] && cmp -s "$f" "$pd/etcd/restore.db" && ok || { bad "restore of $(basename "$f"): status $status"; echo "$out"; }
    rm -rf "$work/check.etcd"
    ETCDCTL_API=3 timeout -s KILL 120 etcdctl snapshot restore "$pd/etcd/restore.db" --data-dir "$work/check.etcd" \
      >"$work/check.log" 2>&1 && ok || { bad "etcdctl does not restore $(basename "$f")"; tail -n 5 "$work/check.log"; }
    rm -f "$pd/etcd/restore.db"
    continue
  fi
  out=$("$tolvo" etcd restore -f "$f" --config "$work/etc/master.yaml" 2>&1)
  status=$?
  if [ "$status" -eq 1 ] && grep -qF "ERROR: Cannot schedule the restore from $f: not an etcd snapshot: $reason" <<<"$out" &&
    ! grep -qF "Scheduled database restore" <<<"$out" && [ -z "$(ls -A "$pd/etcd")" ]; then ok; else
    bad "restore of $(basename "$f"): status $status"; echo "$out"; ls -la "$pd/etcd"; fi
  # etcd's own restore fails on it too (bounded: one of them makes it grow without end). The
  # first 16 KiB may hold every page the tree reaches, and etcd then restores it; it is refused
  # all the same, being short of the pages its meta page counts.
  case $f in */first-16k.db) continue ;; esac
  rm -rf "$work/check.etcd"
  # One of them keeps the restore reading the same keys without end (a restore of a file of its
  # size ends within a second): that one is still running at the bound and ended by it (status
  # 137); the others fail.
  bound=120
  case $f in */chunk-repeated.db) bound=60 ;; esac
  (ulimit -d 1048576; ETCDCTL_API=3 timeout -s KILL $bound etcdctl snapshot restore "$f" --data-dir "$work/check.etcd") \
    >/dev/null 2>&1
  status=$?
  case $f in
    */chunk-repeated.db) [ "$status" -eq 137 ] && ok || bad "etcdctl restore of chunk-repeated.db ended with $status" ;;
    *) [ "$status" -ne 0 ] && ok || bad "etcdctl restores $(basename "$f")" ;;
  esac
done <<<"$damaged"
rm -rf "$work/check.etcd"

# ---- restore of a good snapshot ----
out=$("$tolvo" etcd restore -f "$snap" --config "$work/etc/master.yaml" 2>&1)
status=$?
[ "$status" -eq 0 ] && grep -qF "INFO: Scheduled database restore from $snap" <<<"$out" && ok ||
  { bad "restore: status $status"; echo "$out"; }
cmp -s "$snap" "$pd/etcd/restore.db" && ok || bad "restore: $pd/etcd/restore.db differs from the snapshot"
[ "$(stat -c %a "$pd/etcd/restore.db" 2>/dev/null)" = 600 ] && ok || bad "restore: restore.db mode"

# ---- the etcd pod's restore step, run by sh over a data directory that holds a key ----
# The step as the built-in etcd pod carries it (it holds no template actions), with the pod's
# /var/etcd moved to this node's etcd disk.
tmpl=$here/../../../templates/manifests-master/etcd.manifest
fragment=$(awk '/^          restore_scheduled\(\) \{$/ {on = 1} on {print} on && /^          \}$/ {exit}' "$tmpl" |
  sed 's/^          //')
if [ -n "$fragment" ] && ! grep -qF '{{' <<<"$fragment"; then ok; else bad "no restore step in $tmpl"; fi
fragment=${fragment//\/var\/etcd/$pd/etcd}
pod_restore() {
  env -i PATH="$PATH" ${TOLVO_ETCD_RESTORE_SECONDS:+TOLVO_ETCD_RESTORE_SECONDS=$TOLVO_ETCD_RESTORE_SECONDS} \
    ETCDCTL_API=3 TOLVO_ETCD_NAME=restored TOLVO_ETCD_PEER_URL=http://127.0.0.1:2380 \
    TOLVO_ETCD_INITIAL_CLUSTER=restored=http://127.0.0.1:2380 TOLVO_ETCD_INITIAL_CLUSTER_TOKEN=tolvo-etcd-demo \
    sh -c "set -e
$fragment
restore_scheduled" 2>&1
}
data_digest() { (cd "$pd/etcd/data" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
# The live data: the keys of the snapshot and one written after it.
ctl put /registry/live "written after the backup" >/dev/null || bad "cannot write the live key"
ETCDCTL_API=3 etcdctl --endpoints "$endpoint" "${client_tls[@]}" snapshot save "$work/live.db" >/dev/null 2>&1 &&
  ETCDCTL_API=3 etcdctl snapshot restore "$work/live.db" --data-dir "$pd/etcd/data" --name restored \
    --initial-cluster restored=http://127.0.0.1:2380 --initial-advertise-peer-urls http://127.0.0.1:2380 \
    >"$work/live.log" 2>&1 && ok || { bad "cannot make the live data"; cat "$work/live.log"; }
mv "$pd/etcd/restore.db" "$work/scheduled.db"
before=$(data_digest)
# A snapshot that etcd cannot restore (as if damaged on the disk): the data stays byte for byte,
# the snapshot is renamed, and the next start tries nothing.
cp "$work/random.db" "$pd/etcd/restore.db"
out=$(pod_restore)
status=$?
[ "$status" -eq 0 ] && grep -qF "Cannot restore etcd data from $pd/etcd/restore.db: the data is kept as it was, and the snapshot is renamed to $pd/etcd/restore.db.failed" <<<"$out" &&
  ok || { bad "pod restore of random bytes: status $status"; echo "$out"; }
[ "$(data_digest)" = "$before" ] && [ -n "$before" ] && ok || bad "pod restore of random bytes: the data changed"
[ ! -e "$pd/etcd/restore.db" ] && cmp -s "$work/random.db" "$pd/etcd/restore.db.failed" && ok ||
  bad "pod restore of random bytes: the snapshot was not renamed"
[ ! -e "$pd/etcd/data.restoring" ] && [ ! -e "$pd/etcd/data.previous" ] && ok || bad "pod restore: directories left"
out=$(pod_restore)
[ "$?" -eq 0 ] && ! grep -qF "Restoring" <<<"$out" && [ "$(data_digest)" = "$before" ] && ok ||
  { bad "pod restore: a failed snapshot is tried again"; echo "$out"; }
# A snapshot whose restore grows without end, in a container whose memory is bounded (here by
# the data limit) and with a short time bound: the restore ends, and it fails like the above.
rm -f "$pd/etcd/restore.db.failed"
cp "$work/unrestorable/page-id-2-40.db" "$pd/etcd/restore.db"
out=$(ulimit -d 1048576; TOLVO_ETCD_RESTORE_SECONDS=60 pod_restore)
status=$?
[ "$status" -eq 0 ] && grep -qF "Cannot restore etcd data from $pd/etcd/restore.db: the data is kept as it was" <<<"$out" &&
  [ "$(data_digest)" = "$before" ] && cmp -s "$work/unrestorable/page-id-2-40.db" "$pd/etcd/restore.db.failed" &&
  [ ! -e "$pd/etcd/restore.db" ] && [ ! -e "$pd/etcd/data.restoring" ] && ok ||
  { bad "pod restore of a page count of 2^40: status $status"; echo "$out" | tail -n 5; }
rm -f "$pd/etcd/restore.db.failed"
# The scheduled snapshot: the data is replaced by the snapshot's.
mv "$work/scheduled.db" "$pd/etcd/restore.db"
out=$(pod_restore)
status=$?
[ "$status" -eq 0 ] && grep -qF "Restored etcd data from $pd/etcd/restore.db" <<<"$out" && ok ||
  { bad "pod restore: status $status"; echo "$out"; }
[ ! -e "$pd/etcd/restore.db" ] && [ ! -e "$pd/etcd/data.restoring" ] && [ ! -e "$pd/etcd/data.previous" ] && ok ||
  bad "pod restore: files left after a restore"
stop_etcd
start_etcd restored "$pd/etcd/data" || exit 1
for kv in "/registry/a=first value" "/registry/b=second" "/registry/live="; do
  got=$(ctl get "${kv%%=*}" --print-value-only 2>&1)
  [ "$got" = "${kv#*=}" ] && ok || bad "restored etcd: ${kv%%=*} is '$got'"
done
[ "$(ctl get /registry/ --prefix --keys-only | grep -c .)" = 3 ] && ok || bad "restored etcd: key count"
[ "$(ctl get /bulk/ --prefix --keys-only | grep -c .)" = 3000 ] && ok || bad "restored etcd: bulk key count"

# ---- the snapshot of the live etcd after compaction and defragmentation ----
stop_etcd
out=$("$tolvo" etcd restore -f "$work/compacted.db" --config "$work/etc/master.yaml" 2>&1)
status=$?
[ "$status" -eq 0 ] && grep -qF "INFO: Scheduled database restore from $work/compacted.db" <<<"$out" &&
  cmp -s "$work/compacted.db" "$pd/etcd/restore.db" && ok || { bad "restore of the compacted snapshot: status $status"; echo "$out"; }
out=$(pod_restore)
[ "$?" -eq 0 ] && grep -qF "Restored etcd data from $pd/etcd/restore.db" <<<"$out" && ok ||
  { bad "pod restore of the compacted snapshot"; echo "$out"; }
start_etcd compacted "$pd/etcd/data" || exit 1
[ "$(ctl get /bulk/ --prefix --keys-only | grep -c .)" = "$bulk_left" ] && ok || bad "compacted etcd: bulk key count"
[ "$(ctl get /registry/ --prefix --keys-only | grep -c .)" = 3 ] && ok || bad "compacted etcd: key count"

# The operator schedules again for the next test.
cp -p "$snap" "$pd/etcd/restore.db"

# ---- a scheduled restore is never replaced ----
cp "$work/live.db" "$work/other.db"
before=$(sha256sum <"$pd/etcd/restore.db")
out=$("$tolvo" etcd restore -f "$work/other.db" --config "$work/etc/master.yaml" 2>&1)
status=$?
[ "$status" -eq 1 ] && grep -qF "ERROR: Cannot schedule the restore from $work/other.db: $pd/etcd/restore.db exists" <<<"$out" &&
  ! grep -qF "Scheduled database restore" <<<"$out" && ok || { bad "restore over a scheduled one: status $status"; echo "$out"; }
[ "$(sha256sum <"$pd/etcd/restore.db")" = "$before" ] && ok || bad "restore: the scheduled restore file was replaced"

# ---- workers run nothing ----
runs=$(grep -c '^run$' "$DOCKER_LOG")
worker() {  # what, etcd arguments...
  local what=$1 out
  shift
  out=$("$tolvo" etcd "$@" 2>&1)
  [ "$?" -eq 1 ] && grep -qF "ERROR: Node is not a master" <<<"$out" && ok || { bad "worker $what"; echo "$out"; }
}
worker backup backup -f "$work/backups/worker.db" --config "$work/etc/worker.yaml"
worker ctl ctl --config "$work/etc/worker.yaml" -- member list
worker restore restore -f "$snap" --config "$work/etc/worker.yaml"
[ "$(grep -c '^run$' "$DOCKER_LOG")" = "$runs" ] && ok || bad "a worker ran docker"
[ ! -e "$work/backups/worker.db" ] && ok || bad "a worker delivered a backup"
# The node identifier the initialisers keep is the test's own.
[ -s "$work/var/lib/tolvo/tolvo-node-identifier" ] && ok || bad "no node identifier in the test's directory"

echo "etcd e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
