#!/usr/bin/env bash
# Runs `tolvo setup`, `tolvo seeder setup`, `tolvo uninstall` and `tolvo deactivate --remove-data`
# of the built executable and compares the stand-ins' argument log and the written tree (files,
# modes, the stage digest) with what each command must do. Re-runs itself inside
# `unshare --mount --net`: /opt, /srv, /mnt, /var/lib and /var/log are memory file systems, /etc
# is a private copy bound over the real one, and the programs that would change the host are
# stand-ins found first on PATH that record their arguments. Nothing of the host is written.
set -u
tolvo=$1
if [ "${SETUP_E2E_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "SKIP: needs root and mount and network namespaces"
    exit 77
  fi
  for d in /opt /srv /mnt /var/lib /var/log; do
    [ -d "$d" ] || { echo "SKIP: $d is missing on this host"; exit 77; }
  done
  exec env SETUP_E2E_INSIDE=1 unshare --mount --net --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/setup-e2e-XXXXXX)
mount -t tmpfs tmpfs "$work" || { echo "cannot mount tmpfs over $work"; exit 1; }
cleanup() {
  umount -R "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}
trap cleanup EXIT
cp -a /etc "$work/etc-root" 2>/dev/null
: > "$work/etc-root/fstab"
rm -rf "$work/etc-root/tolvo" "$work/etc-root/kubernetes" "$work/etc-root/systemd/system/tolvo"* \
  "$work/etc-root/docker" "$work/etc-root/default/tolvo-docker"
mount --bind "$work/etc-root" /etc || { echo "cannot bind a private /etc"; exit 1; }
for d in /opt /srv /mnt /var/lib /var/log; do
  mount -t tmpfs tmpfs "$d" || { echo "cannot mount tmpfs over $d"; exit 1; }
done

# Stand-ins: each records "name args" in calls.log. The service manager knows docker and the
# product's units; only docker runs. The engine answers its version and lists two containers.
mkdir -p "$work/bin"
standin() {  # name, body run after the record
  printf '#!/bin/bash\necho "%s $*" >> %s/calls.log\n%s\nexit 0\n' "$1" "$work" "$2" > "$work/bin/$1"
  chmod +x "$work/bin/$1"
}
standin systemctl 'case "$1" in
  list-unit-files) printf "%s\n" "docker.service enabled" "tolvo.service enabled" "tolvo-kubelet.service enabled" "tolvo-seeder.service enabled";;
  status) [ "$2" = docker ] || exit 3;;
esac'
standin docker 'case "$1" in
  version) echo 24.0.5;;
  ps) echo c1; echo c2;;
esac'
for prog in modprobe sysctl swapoff apt-key yum dnf zypper lspci; do standin "$prog" ""; done
# The package index cannot be fetched (no network in the namespace): the update fails as apt-get does.
standin apt-get 'case " $* " in *" update "*) echo "E: Could not resolve deb.debian.org" >&2; exit 100;; esac'
# The mount programs are recorded and then run for real, inside the namespace.
for prog in findmnt mount umount; do
  real=$(command -v "$prog") || { echo "SKIP: no $prog"; exit 77; }
  printf '#!/bin/bash
echo "%s $*" >> %s/calls.log
exec %s "$@"
' "$prog" "$work" "$real" > "$work/bin/$prog"
  chmod +x "$work/bin/$prog"
done
export PATH="$work/bin:$PATH"

passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
expect_calls() {  # name, wanted log (the stand-ins' lines since the last call)
  local got
  got=$(cat "$work/calls.log" 2>/dev/null)
  if [ "$got" = "$2" ]; then ok; else fail "$1: calls differ"; diff <(echo "$2") <(echo "$got") | head -80; fi
}
# What the commands wrote: every entry of the memory file systems and every entry of /etc that
# was not there before (the engine's own /var/lib/docker left out), as "type mode path". One
# stat for all the entries: a process for each made the listings a good part of the test's time
# on a loaded machine.
tree() {
  { find /opt /srv /mnt /var/lib -mindepth 1 | grep -v '^/var/lib/docker'; find /etc | grep -vxF -f "$work/etc-before"; } |
    xargs -r -d '\n' stat -c '%a %n' |
    while read -r m p; do
      if [ -d "$p" ]; then echo "d $m $p"; else echo "f $m $p"; fi
    done | sort -k3
}
# A listing with lines added / with lines taken out.
with() {
  local base=$1
  shift
  { echo "$base"; printf '%s\n' "$@"; } | sort -k3
}
without() {
  local base=$1
  shift
  printf '%s\n' "$@" > "$work/drop"
  echo "$base" | grep -vxF -f "$work/drop"
}
expect_tree() {  # name, wanted listing
  local name=$1 want=$2 got
  got=$(tree)
  if [ "$got" = "$want" ]; then ok; else fail "$name: tree differs"; diff <(echo "$want") <(echo "$got") | head -80; fi
}
run() {  # name, wanted status, command...
  local name=$1 want=$2 status
  shift 2
  : > "$work/calls.log"
  "$@" > "$work/$name.out" 2>&1
  status=$?
  if [ "$status" -eq "$want" ]; then ok; else fail "$name: status $status (want $want)"; tail -20 "$work/$name.out"; fi
}
has() {  # name, file, text
  if grep -qF -- "$3" "$2"; then ok; else fail "$1: $2 lacks: $3"; fi
}

# A worker's configuration, with the lines given added.
worker_yaml() {
  printf '%s\n' "cluster: {name: demo}" "node_group: workers" "tolvo_cloud_provider: {type: bare}" \
    "secret_provider: {type: dir}" "master_addresses: {static: [10.0.0.10]}" "$@"
}
mkdir -p /etc/tolvo
worker_yaml "tolvo: {fixed: {docker_storage: overlay2}}" > /etc/tolvo/daemon.yaml
cp /etc/tolvo/daemon.yaml /etc/tolvo/seeder.yaml
digest() {
  { sha256sum "$1" | cut -c1-64 | xxd -r -p; sha256sum "$2" | cut -c1-64 | xxd -r -p; } | sha256sum | cut -c1-64
}

find /etc > "$work/etc-before"

# 1. The default setup stops when the package index cannot be updated: status 2, the step, the
# command and the end of its output named, no stage digest.
run setup-packages 2 "$tolvo" setup --config /etc/tolvo/daemon.yaml
has setup-packages "$work/setup-packages.out" "ERROR: Error updating packages: "
has setup-packages "$work/setup-packages.out" "apt-get -y update"
has setup-packages "$work/setup-packages.out" "E: Could not resolve deb.debian.org"
[ ! -e /var/lib/tolvo/stage-hash-setup ] && ok || fail "a digest after a failed setup"

# 2. The full setup with the packages skipped, started by its bare name from PATH in a
# directory that holds no tolvo: what is installed and digested is the executable that runs.
mkdir -p "$work/path" "$work/cwd"
ln -s "$tolvo" "$work/path/tolvo"
run setup 0 env -C "$work/cwd" PATH="$work/bin:$work/path:$PATH" \
  tolvo setup --config /etc/tolvo/daemon.yaml --skip-package-install --start-tolvo
if cmp -s "$tolvo" /opt/tolvo/bin/tolvo; then ok; else fail "the installed executable is not the one that ran"; fi
has setup "$work/setup.out" "INFO: Updating binary and configuration files"
has setup-log /var/log/tolvo-setup.log "INFO: Testing docker"
expect_calls setup "systemctl status -- -.mount
systemctl stop tolvo
systemctl stop tolvo-kubelet
systemctl stop docker
swapoff -a
systemctl stop systemd-timesyncd
systemctl start systemd-timesyncd
systemctl enable systemd-timesyncd
modprobe br_netfilter
modprobe rbd
modprobe overlay
sysctl net.bridge.bridge-nf-call-iptables=1
modprobe ip_vs
modprobe ip_vs_rr
modprobe ip_vs_wrr
modprobe ip_vs_sh
systemctl stop docker
systemctl daemon-reload
systemctl stop docker
systemctl start docker
docker info
sysctl --system
sysctl -p /etc/sysctl.d/70-tolvo-settings.conf
systemctl daemon-reload
systemctl list-unit-files
systemctl list-unit-files
systemctl list-unit-files
systemctl status tolvo-kubelet
systemctl disable tolvo-kubelet
systemctl list-unit-files
systemctl status docker
systemctl stop docker
systemctl disable docker
systemctl enable tolvo
systemctl list-unit-files
systemctl stop docker
systemctl start docker
docker version
docker --config /var/lib/kubelet run --rm --network none tolvo/scripting:3.11-1 echo Hello World!
findmnt --list --noheadings -o SOURCE,TARGET /srv/kubernetes
mount /srv/kubernetes
systemctl start tolvo"
if [ "$(cat /var/lib/tolvo/stage-hash-setup)" = "$(digest "$tolvo" /etc/tolvo/daemon.yaml)" ]; then ok; else
  fail "stage digest"; fi
want_tree="d 755 /etc/NetworkManager
d 755 /etc/NetworkManager/conf.d
f 644 /etc/NetworkManager/conf.d/70-tolvo.conf
d 755 /etc/docker
f 644 /etc/docker/tolvo-daemon.json
d 755 /etc/init
f 644 /etc/init/tolvo-kubelet.conf
f 644 /etc/init/tolvo.conf
f 644 /etc/logrotate.d/allvarlogs
d 755 /etc/network/if-pre-up.d
f 644 /etc/network/if-pre-up.d/tolvo
f 644 /etc/sysctl.d/70-tolvo-settings.conf
d 755 /etc/systemd/system/iscsid.service.d
f 644 /etc/systemd/system/iscsid.service.d/70-tolvo-override.conf
f 644 /etc/systemd/system/tolvo-kubelet.service
f 644 /etc/systemd/system/tolvo.service
f 644 /etc/tolvo/daemon.sample.yaml
d 755 /opt/tolvo
d 755 /opt/tolvo/bin
f 755 /opt/tolvo/bin/safe-format-and-mount.sh
f 755 /opt/tolvo/bin/tolvo
d 755 /srv/kubernetes
d 755 /var/lib/tolvo
f 600 /var/lib/tolvo/setup.lock
f 640 /var/lib/tolvo/stage-hash-setup"
expect_tree setup-tree "$want_tree"
if findmnt -n -o FSTYPE /srv/kubernetes | grep -qx tmpfs; then ok; else fail "safe directory is not tmpfs"; fi
has fstab /etc/fstab "tmpfs /srv/kubernetes tmpfs defaults,mode=0755"


# 3. The seeder's setup: its executable, units and script; the agent's services leave the boot
# sequence, the seeder's is enabled and started.
run seeder-setup 0 "$tolvo" seeder setup --config /etc/tolvo/seeder.yaml --start-seeder
has seeder-setup-log /var/log/tolvo-seeder-setup.log "INFO: Updating binary and configuration files"
expect_calls seeder-setup "systemctl status -- -.mount
systemctl stop tolvo-seeder
systemctl daemon-reload
systemctl list-unit-files
systemctl list-unit-files
systemctl list-unit-files
systemctl status tolvo
systemctl disable tolvo
systemctl list-unit-files
systemctl status tolvo-kubelet
systemctl disable tolvo-kubelet
systemctl list-unit-files
systemctl status docker
systemctl stop docker
systemctl disable docker
systemctl enable tolvo-seeder
systemctl start tolvo-seeder"
want_tree=$(with "$want_tree" "f 644 /etc/init/tolvo-seeder.conf" "f 644 /etc/systemd/system/tolvo-seeder.service" \
  "f 755 /opt/tolvo/bin/seeder")
expect_tree seeder-setup-tree "$want_tree"

# 4. Uninstall: services stopped and disabled, containers removed, the safe directory unmounted
# and its fstab entry dropped, the installed files and directories removed; the seeder stays.
echo "secret" > /srv/kubernetes/ca.key
mkdir -p /var/lib/kubelet/pods/p1/volumes && mount -t tmpfs tmpfs /var/lib/kubelet/pods/p1/volumes
run uninstall 0 "$tolvo" uninstall --config /etc/tolvo/daemon.yaml
# Both stop the agent, the kubelet and the engine, and remove the containers while it runs.
stop_calls="systemctl status -- -.mount
systemctl stop tolvo
systemctl stop tolvo-kubelet
systemctl disable tolvo
systemctl disable tolvo-kubelet
docker ps -a -q
docker rm -f c1 c2
systemctl stop docker
systemctl disable docker"
expect_calls uninstall "$stop_calls
systemctl daemon-reload
systemctl reset-failed"
# Left in place: the upstart jobs, NetworkManager's file, the engine's configuration, the stage
# digest and the setup lock, the seeder, the kubelet's directory (its mounts gone).
want_tree=$(without "$want_tree" "f 644 /etc/logrotate.d/allvarlogs" "f 644 /etc/network/if-pre-up.d/tolvo" \
  "f 644 /etc/sysctl.d/70-tolvo-settings.conf" "f 644 /etc/systemd/system/iscsid.service.d/70-tolvo-override.conf" \
  "f 644 /etc/systemd/system/tolvo-kubelet.service" "f 644 /etc/systemd/system/tolvo.service" \
  "f 644 /etc/tolvo/daemon.sample.yaml" "f 755 /opt/tolvo/bin/safe-format-and-mount.sh" "f 755 /opt/tolvo/bin/tolvo" \
  "d 755 /srv/kubernetes")
want_tree=$(with "$want_tree" "d 755 /var/lib/kubelet" "d 755 /var/lib/kubelet/pods" "d 755 /var/lib/kubelet/pods/p1" \
  "d 755 /var/lib/kubelet/pods/p1/volumes")
expect_tree uninstall-tree "$want_tree"
if grep -q /srv/kubernetes /etc/fstab; then fail "fstab entry kept"; else ok; fi
if findmnt /srv/kubernetes >/dev/null || findmnt /var/lib/kubelet/pods/p1/volumes >/dev/null; then fail "still mounted"; else ok; fi

# 5. Deactivate with --remove-data on a configured node: the configuration, the etcd data
# and the agent's state go; the seeder, the executables and the kubelet's files stay. The etcd
# data disk (a whole memory file system here, mounted nowhere else) stays mounted with its file
# system and is emptied, so no stale member comes back with the next setup; a link on it goes as
# a link.
mkdir -p /etc/tolvo /mnt/master-pd /var/lib/tolvo
mount -t tmpfs -o mode=0755 tmpfs /mnt/master-pd || { echo "cannot mount the data disk"; exit 1; }
mkdir -p /mnt/master-pd/member
worker_yaml > /etc/tolvo/daemon.yaml
echo db > /mnt/master-pd/member/db
echo d1 > /var/lib/tolvo/stage-hash-setup
ln -s /opt/tolvo/bin/seeder /mnt/master-pd/member/link-out
run deactivate 0 "$tolvo" deactivate --config /etc/tolvo/daemon.yaml --remove-data
has deactivate "$work/deactivate.out" "<deactivate-controller> INFO: Removing data"
expect_calls deactivate "$stop_calls
systemctl daemon-reload
systemctl reset-failed"
if [ -z "$(ls -A /mnt/master-pd)" ] && findmnt /mnt/master-pd >/dev/null; then ok; else
  fail "the disk was not emptied, or not left mounted"; fi
if [ -f /opt/tolvo/bin/seeder ]; then ok; else fail "the link's target went"; fi
want_tree=$(without "$want_tree" "d 755 /var/lib/tolvo" "f 600 /var/lib/tolvo/setup.lock" \
  "f 640 /var/lib/tolvo/stage-hash-setup")
want_tree=$(with "$want_tree" "d 755 /mnt/master-pd")
expect_tree deactivate-tree "$want_tree"

# 5b. The etcd path a link to a directory on the data disk: the link is resolved once and the
# directory it names is emptied (the member data goes), the disk stays mounted with its other
# files, the directory and the link stay.
mkdir -p /etc/tolvo /mnt/disk
mount -t tmpfs -o mode=0755 tmpfs /mnt/disk || { echo "cannot mount the data disk"; exit 1; }
mkdir -p /mnt/disk/etcd/member && echo db > /mnt/disk/etcd/member/db && echo keep > /mnt/disk/other
ln -s /mnt/disk/etcd /mnt/etcd-link
worker_yaml "etcd_storage: {path: /mnt/etcd-link}" > /etc/tolvo/daemon.yaml
run deactivate-link 0 "$tolvo" deactivate --config /etc/tolvo/daemon.yaml --remove-data
if [ -d /mnt/disk/etcd ] && [ -z "$(ls -A /mnt/disk/etcd)" ]; then ok; else fail "the member data on the disk stayed"; fi
if [ "$(cat /mnt/disk/other 2>/dev/null)" = keep ] && findmnt /mnt/disk >/dev/null; then ok; else
  fail "the disk's other data went, or the disk was unmounted"; fi
if [ "$(readlink /mnt/etcd-link)" = /mnt/disk/etcd ]; then ok; else fail "the link went"; fi
if grep -q WARN "$work/deactivate-link.out"; then fail "deactivate warned"; grep WARN "$work/deactivate-link.out"; else ok; fi
rm -f /mnt/etcd-link
umount /mnt/disk && rmdir /mnt/disk

# 6. Without a configuration, uninstall and seeder uninstall log the failed load and go on with
# the built-in defaults; the seeder's files go.
run uninstall-no-config 0 "$tolvo" uninstall --config "$work/none/daemon.yaml"
has uninstall-no-config "$work/uninstall-no-config.out" "ERROR: Error loading config: "
run seeder-uninstall 0 "$tolvo" seeder uninstall --config "$work/none/daemon.yaml"
has seeder-uninstall-log /var/log/tolvo-seeder-uninstall.log "ERROR: Error loading config: "
has seeder-uninstall-log /var/log/tolvo-seeder-uninstall.log "WARN: remove path: /etc/tolvo/seeder.yaml"
expect_calls seeder-uninstall "systemctl status -- -.mount
systemctl stop tolvo-seeder
systemctl disable tolvo-seeder"
for f in /etc/systemd/system/tolvo-seeder.service /etc/init/tolvo-seeder.conf /opt/tolvo/bin/seeder; do
  [ ! -e "$f" ] && ok || fail "$f is still there"
done

# 7. A configuration in an operator's working directory (--config names a file there): uninstall
# and deactivate --remove-data remove the agent's files there (its configuration, the sample,
# the extensions; uninstall's configuration named test.yaml beside a daemon.yaml) and nothing
# else, in one INFO line naming what went and what stays; seeder uninstall keeps
# the seeder.yaml beside it and says so. The agent's own /etc/tolvo still goes whole (step 4).
op="$work/home/operator/work"
for cmd in uninstall deactivate; do
  mkdir -p "$op/src" "$op/extensions"
  worker_yaml > "$op/daemon.yaml"
  echo sample > "$op/daemon.sample.yaml"
  tar -czf "$op/extensions/site.tar.gz" -T /dev/null
  echo "operator's notes" > "$op/notes.txt"
  echo 'int main(void) { return 0; }' > "$op/src/main.c"
  echo "operator's seeder" > "$op/seeder.yaml"
  if [ "$cmd" = uninstall ]; then
    worker_yaml > "$op/test.yaml"
    run op-$cmd 0 "$tolvo" uninstall --config "$op/test.yaml"
    went="daemon.sample.yaml, daemon.yaml, extensions, test.yaml"
  else
    run op-$cmd 0 "$tolvo" deactivate --config "$op/daemon.yaml" --remove-data
    went="daemon.sample.yaml, daemon.yaml, extensions"
  fi
  for f in daemon.yaml daemon.sample.yaml extensions test.yaml; do
    [ ! -e "$op/$f" ] && ok || fail "op-$cmd: $op/$f is still there"
  done
  [ "$(cat "$op/notes.txt" 2>/dev/null)" = "operator's notes" ] && [ -s "$op/src/main.c" ] && ok ||
    fail "op-$cmd: the operator's files went"
  has op-$cmd "$work/op-$cmd.out" "INFO: $op is not the agent's own configuration directory: only the agent's files were removed ($went), the directory and what else it holds stay: notes.txt, seeder.yaml, src"
  if grep -q WARN "$work/op-$cmd.out"; then fail "op-$cmd warned"; grep WARN "$work/op-$cmd.out"; else ok; fi
done
worker_yaml > "$op/daemon.yaml"
run op-seeder-uninstall 0 "$tolvo" seeder uninstall --config "$op/daemon.yaml"
[ "$(cat "$op/seeder.yaml" 2>/dev/null)" = "operator's seeder" ] && ok || fail "op-seeder-uninstall: seeder.yaml went"
has op-seeder-uninstall /var/log/tolvo-seeder-uninstall.log "INFO: $op/seeder.yaml is kept: $op is not the agent's own configuration directory"

echo "setup e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
