#!/usr/bin/env bash
# Runs the one-shot actions of the built executable and checks their statuses, messages and
# log files. Re-runs itself inside `unshare --mount` with a memory file system over /var/log,
# so the host's log directory is never written; configuration files live in a temporary
# directory, are written by tolvo-test-config (every host path of the node inside that
# directory) and passed with --config. The etcd commands end with status 1 on every failure.
set -u
tolvo=$1
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
if [ "${ACTIONS_E2E_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP: needs root and mount namespaces"
    exit 77
  fi
  exec env ACTIONS_E2E_INSIDE=1 unshare --mount --propagation private bash "$0" "$@"
fi
mount -t tmpfs tmpfs /var/log || { echo "cannot mount tmpfs over /var/log"; exit 1; }

work=$(mktemp -d /tmp/actions-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() {  # name, wanted status, text the combined output must hold, command...
  local name=$1 want=$2 text=$3
  shift 3
  local out status
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -eq "$want" ] && grep -qF -- "$text" <<<"$out"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: status $status (want $want), output lacks: $text"
    head -c 2000 <<<"$out"
  fi
}

check_file() {  # name, file, text it must hold
  if [ -f "$2" ] && grep -qF -- "$3" "$2"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: $2 lacks: $3"
    [ -f "$2" ] && head -c 2000 "$2"
  fi
}

missing="$work/none/daemon.yaml"
check backup-no-file 1 "ERROR: You must supply a filename argument" "$tolvo" etcd backup --config "$missing"
check restore-no-file 1 "ERROR: You must supply a filename argument" "$tolvo" etcd restore --config "$missing"
check backup-no-config 1 "ERROR: Error loading config: " "$tolvo" etcd backup -f "$work/snap.db" --config "$missing"
check ctl-no-config 1 "ERROR: Error loading config: " "$tolvo" etcd ctl --config "$missing" -- get foo
check restore-no-config 1 "ERROR: Error loading config: " "$tolvo" etcd restore -f "$work/snap.db" --config "$missing"
check deactivate-no-config 1 "ERROR: Cannot load config: " "$tolvo" deactivate --config "$missing"
check seeder-setup-no-config 1 "ERROR: Error loading config: " "$tolvo" seeder setup --config "$missing"
check_file seeder-setup-log /var/log/tolvo-seeder-setup.log "ERROR: Error loading config: "
# setup, uninstall and seeder uninstall go on after a failed load and change the node: they run
# in the sandbox of tests/e2e/setup.

# A configuration that loads: the etcd commands reach their controller, which runs nothing on a
# worker and reports that as the failure it is.
mkdir -p "$work/etc" "$work/logs"
"$TOLVO_TEST_CONFIG" "$work" "$work/etc/daemon.yaml" <<YAML || { echo "cannot write the configuration"; exit 1; }
cluster: {name: demo}
node_group: workers
tolvo_cloud_provider: {type: bare}
secret_provider: {type: dir}
master_addresses: {static: [10.0.0.10]}
tolvo: {fixed: {log_dir: $work/logs}}
YAML
check backup 1 "ERROR: Node is not a master" "$tolvo" etcd backup -f "$work/snap.db" --config "$work/etc/daemon.yaml"
check restore 1 "ERROR: Node is not a master" "$tolvo" etcd restore -f "$work/snap.db" --config "$work/etc/daemon.yaml"
check ctl 1 "ERROR: Node is not a master" "$tolvo" etcd ctl --config "$work/etc/daemon.yaml" -- member list
# The node identifier that the etcd commands' initialisers keep lands in the test's directory.
check_file node-identifier "$work/var/lib/tolvo/tolvo-node-identifier" "-"
# A word that names no sub-command is refused before anything runs.
check etcd-unknown 255 'unknown command "bakcup" for "tolvo etcd"' timeout 60 "$tolvo" etcd bakcup -f "$work/x.db" --config "$work/etc/daemon.yaml"
check seeder-unknown 255 'unknown command "setpu" for "tolvo seeder"' timeout 60 "$tolvo" seeder setpu --config "$work/etc/daemon.yaml"

echo "actions e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
