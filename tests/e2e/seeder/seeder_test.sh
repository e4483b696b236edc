#!/usr/bin/env bash
# Starts the built executable under the name `seeder` as a master whose secret store type is
# "tolvoagent": it must serve the store over HTTPS, read the manifest placed in it, install the
# agent build the manifest names and run its `setup`, then start the agent unit. systemctl and
# docker are stand-ins that record their arguments. Everything happens in a private mount and
# network namespace over temporary directories; the host's files are never touched.
set -u
tolvo=$1
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
print_status=${2:-}  # "--print-status": show the seeder's status document at the end
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net true 2>/dev/null; then
  echo "seeder e2e: needs root and namespaces; skipped"
  echo "0 passed, 0 failed"
  exit 0
fi
work=$(mktemp -d /tmp/seeder-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/bin" "$work/store/data/master" "$work/stub-log"

# Stand-ins: the unit is not running until started; every call is recorded.
cat > "$work/bin/systemctl" <<SH
#!/bin/bash
echo "systemctl \$*" >> "$work/stub-log/calls"
case "\$*" in
  *is-active*|*status*) [ -f "$work/stub-log/started" ] && exit 0; exit 3 ;;
  *start*) touch "$work/stub-log/started" ;;
esac
exit 0
SH
cat > "$work/bin/docker" <<SH
#!/bin/bash
echo "docker \$*" >> "$work/stub-log/calls"
exit 0
SH
chmod +x "$work/bin/systemctl" "$work/bin/docker"
ln -s "$tolvo" "$work/bin/seeder"

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=e2e-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=master-0 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext 2>/dev/null
indent() { sed 's/^/        /' "$1"; }
port=21251

# The new agent build: a script that records how it was run.
cat > agent-build <<SH
#!/bin/bash
printf '%s\\n' "\$0" "\$@" > "$work/setup-args"
SH
python3 - "$work" <<'PY'
import sys, json
w = sys.argv[1]
binary = open(w + "/agent-build").read()
config = "cluster: {name: e2e}\nnode_group: master\n"
manifest = "files:\n- agent:\n    binary: {source: {value: %s}}\n    config: {source: {value: %s}}\n" % (json.dumps(binary), json.dumps(config))
open(w + "/store/data/master/manifest.yaml", "w").write(manifest)
PY

# The seeder's configuration; with an argument, a setup whose "before" command holds it (after
# it took the setup lock) until "$work/release" appears.
node_yaml() {
local hold=
[ -n "${1:-}" ] && hold="  setup: {cmd: {before: [sh, -c, 'echo \$\$ > $work/setup-held; while [ ! -e $work/release ]; do sleep 0.1; done']}}"
cat <<YAML
cluster: {name: e2e}
node_group: master
is_master: true
node_ordinal: 0
master_number: 1
node_identifier: master-0
tolvo_cloud_provider: {type: bare}
master_addresses: {static: [127.0.0.1]}
etcd_storage: {path: $work/pd}
tolvo:
  fixed:
    var_lib_dir: $work/varlib
    log_dir: $work/log
    safe_config_dir: $work/safe
    tolvo_dir: $work/opt
    tolvo_config_dir: $work/etc
    cluster_config_dir: $work/cluster
$hold
node_monitor_period: 1s
secret_provider:
  type: tolvoagent
  tolvoagent:
    bind_address: 127.0.0.1
    port: $port
    access_key_id: MASTERKEY
    secret_access_key: m-secret
    local_storage_path: $work/store
    tls_certs: |
$(cat srv.pem ca.pem > chain.pem; indent chain.pem)
    tls_key: |
$(indent srv.key)
    access_keys:
      m: {access_key_id: MASTERKEY, secret_access_key: m-secret, role: master}
      n: {access_key_id: NODEKEY, secret_access_key: n-secret, role: node}
YAML
}
node_yaml | "$TOLVO_TEST_CONFIG" "$work" "$work/seeder.yaml" || { echo "cannot write the configuration"; exit 1; }
node_yaml held | "$TOLVO_TEST_CONFIG" "$work" "$work/setup.yaml" || { echo "cannot write the setup configuration"; exit 1; }
# Setup finds a Debian host through lsb_release.
cat > "$work/bin/lsb_release" <<'SH'
#!/bin/sh
case "$1" in -cs) echo bookworm ;; -is) echo Debian ;; -rs) echo 12 ;; esac
exit 0
SH
chmod +x "$work/bin/lsb_release"

unshare --mount --net --propagation private bash -c '
  set -u
  work=$1
  ip link set lo up
  mount -t tmpfs tmpfs /var/lib
  mount -t tmpfs tmpfs /var/log
  PATH="$work/bin:$PATH" "$work/bin/seeder" --config "$work/seeder.yaml" > "$work/seeder.out" 2>&1 &
  pid=$!
  for i in $(seq 1 120); do
    [ -f "$work/stub-log/started" ] && break
    sleep 0.5
  done
  # The store is served over HTTPS: an unsigned request is refused by the server itself.
  curl -s -o /dev/null -w "%{http_code}" --cacert "$work/ca.pem" https://127.0.0.1:21251/secret-store > "$work/unsigned-status" || true
  find "$work/varlib" "$work/etc" "$work/opt" > "$work/tree" 2>&1
  kill -TERM $pid
  wait $pid
  echo $? > "$work/seeder-status"
' _ "$work"

# A setup of its own runs (`tolvo setup`, held in its first user command) while the seeder
# passes over the installed agent, whose setup never completed: the seeder runs no setup and
# starts no agent while it runs. Killed midway, the setup is run again by the seeder.
cp "$work/setup-args" "$work/setup-args.first" 2>/dev/null
# The build is installed (as a setup cut short after its file step leaves it): no record.
mkdir -p "$work/opt/bin" && cp "$work/agent-build" "$work/opt/bin/tolvo" && chmod +x "$work/opt/bin/tolvo"
rm -f "$work/varlib/tolvo/stage-hash-setup"
mv "$work/stub-log/calls" "$work/stub-log/calls.first"
rm -f "$work/setup-args" "$work/stub-log/started"
: > "$work/stub-log/calls"
# What each sandbox below starts with: its loopback up, empty /var/lib and /var/log, and a wait
# for a condition (bounded only so that a broken run fails instead of hanging).
cat > "$work/in-sandbox.sh" <<'SANDBOX'
ip link set lo up
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /var/log
wait_for() {  # command...
  for _ in $(seq 1 600); do "$@" && return 0; sleep 0.1; done
  return 1
}
SANDBOX
unshare --mount --net --propagation private bash -c '
  set -u
  work=$1
  tolvo=$2
  . "$work/in-sandbox.sh"
  PATH="$work/bin:$PATH" "$tolvo" setup --config "$work/setup.yaml" > "$work/setup.out" 2>&1 &
  setup=$!
  wait_for test -s "$work/setup-held" || echo "setup never held" >> "$work/phase2"
  PATH="$work/bin:$PATH" "$work/bin/seeder" --config "$work/seeder.yaml" > "$work/seeder2.out" 2>&1 &
  seeder=$!
  wait_for grep -q "A setup is running; the agent is left to it" "$work/seeder2.out" ||
    echo "no running setup seen" >> "$work/phase2"
  # One more whole pass after that, reported.
  rm -f "$work/varlib/tolvo/status-seeder.yaml"
  wait_for test -s "$work/varlib/tolvo/status-seeder.yaml" || echo "no pass reported" >> "$work/phase2"
  [ -e "$work/setup-args" ] && echo "a second setup ran" >> "$work/phase2"
  grep -q "^systemctl start tolvo$" "$work/stub-log/calls" && echo "agent started during setup" >> "$work/phase2"
  kill -KILL "$setup"
  kill -KILL "$(cat "$work/setup-held")"
  wait "$setup"
  wait_for test -s "$work/setup-args" || echo "the killed setup was not run again" >> "$work/phase2"
  kill -TERM $seeder
  wait $seeder
' _ "$work" "$tolvo"

# A running node whose installed configuration is changed under it, its setup completed (the
# record names the installed files, as a setup that completed writes it): one garbled line
# appended, then a valid hand edit. The seeder runs no setup over either (no setup command, no
# service stopped, docker untouched) and puts the manifest's file back within 60 s.
installed_cfg=$(grep -A1 -x -- "--config" "$work/setup-args.first" | tail -n 1)
record_of() {  # the digest setup records for the executable and the configuration
  python3 -c 'import hashlib, sys
raw = lambda p: hashlib.sha256(open(p, "rb").read()).digest()
print(hashlib.sha256(raw(sys.argv[1]) + raw(sys.argv[2])).hexdigest())' "$1" "$2"
}
cp "$installed_cfg" "$work/manifest-config"
record_of "$work/opt/bin/tolvo" "$installed_cfg" > "$work/varlib/tolvo/stage-hash-setup"
rm -f "$work/setup-args" "$work/stub-log/started"
: > "$work/stub-log/calls"
unshare --mount --net --propagation private bash -c '
  set -u
  work=$1
  cfg=$2
  . "$work/in-sandbox.sh"
  PATH="$work/bin:$PATH" "$work/bin/seeder" --config "$work/seeder.yaml" > "$work/seeder3.out" 2>&1 &
  seeder=$!
  wait_for test -f "$work/stub-log/started" || echo "the agent was not started" >> "$work/phase3"
  for edit in "garbage: [" "node_labels: {edited: by-hand}"; do
    : > "$work/stub-log/calls"
    echo "$edit" >> "$cfg"
    start=$(date +%s)
    wait_for cmp -s "$cfg" "$work/manifest-config" || echo "not put back: $edit" >> "$work/phase3"
    [ $(($(date +%s) - start)) -le 60 ] || echo "put back after more than 60 s: $edit" >> "$work/phase3"
    # One more whole pass after that, reported.
    rm -f "$work/varlib/tolvo/status-seeder.yaml"
    wait_for test -s "$work/varlib/tolvo/status-seeder.yaml" || echo "no pass reported" >> "$work/phase3"
    grep -E "^(docker |systemctl (stop|restart) )" "$work/stub-log/calls" >> "$work/phase3"
    [ -e "$work/setup-args" ] && echo "a setup ran over: $edit" >> "$work/phase3"
    grep -q "False" "$work/varlib/tolvo/status-seeder.yaml" && echo "a condition is False after: $edit" >> "$work/phase3"
  done
  cp "$work/varlib/tolvo/status-seeder.yaml" "$work/status3.yaml"
  kill -TERM $seeder
  wait $seeder
' _ "$work" "$installed_cfg"

passed=0
failed=0
expect() {  # description, command...
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
expect "the store answers over HTTPS" grep -qx 401 "$work/unsigned-status"
expect "the downloaded build ran setup" grep -qx "$work/varlib/tolvo/updated-agent/tolvo" <(head -n 1 "$work/setup-args.first")
expect "setup was given the configuration" grep -qx -- "--config" "$work/setup-args.first"
installed=$(grep -A1 -x -- "--config" "$work/setup-args.first" | tail -n 1)
expect "the configuration named by the manifest is installed" grep -q "name: e2e" "$installed"
expect "the stand-ins saw the services stopped first" grep -q "^systemctl stop tolvo$" <(head -n 1 "$work/stub-log/calls.first")
expect "the agent unit was started after its status query failed" grep -q "^systemctl start tolvo$" "$work/stub-log/calls.first"
expect "the status file was written" test -s "$work/varlib/tolvo/status-seeder.yaml"
expect "SIGTERM ends the seeder with 0" grep -qx 0 "$work/seeder-status"
expect "no setup beside a running one, the killed one run again" test ! -s "$work/phase2"
expect "the seeder saw the setup running" grep -q "A setup is running; the agent is left to it" "$work/seeder2.out"
expect "the seeder ran the setup again after the kill" grep -q "Running the agent setup again for the installed agent" "$work/seeder2.out"
expect "an edited or garbled installed configuration is put back without a setup, all True" test ! -s "$work/phase3"
expect "the seeder said it put the manifest's file back" grep -q "the manifest's file is put back, no setup runs" "$work/seeder3.out"
expect "no setup was said to be unfinished over the edits" bash -c "! grep -q 'did not complete' '$work/seeder3.out'"
if [ "$failed" -ne 0 ]; then
  echo "--- seeder output"; tail -40 "$work/seeder.out"
  echo "--- calls"; cat "$work/stub-log/calls.first" "$work/stub-log/calls" 2>/dev/null
  echo "--- setup args"; cat "$work/setup-args" 2>/dev/null
  echo "--- second run"; cat "$work/phase2" 2>/dev/null; tail -20 "$work/setup.out" 2>/dev/null
  tail -40 "$work/seeder2.out" 2>/dev/null
  echo "--- third run"; cat "$work/phase3" 2>/dev/null; tail -30 "$work/seeder3.out" 2>/dev/null
  cat "$work/status3.yaml" 2>/dev/null | head -40
  echo "--- tree"; cat "$work/tree"
fi
if [ "$print_status" = "--print-status" ] && [ -f "$work/varlib/tolvo/status-seeder.yaml" ]; then
  echo "--- the seeder's status document"
  cat "$work/varlib/tolvo/status-seeder.yaml"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
