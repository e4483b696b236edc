#!/usr/bin/env bash
# Runs the agent of the built executable for three passes and checks its log, its status file
# and its metrics endpoint; then lets a kubelet stand-in come up, silences its health endpoint
# and checks that the agent restarts it once it has been silent for two minutes. Re-runs
# itself inside `unshare --mount --net`: the fixed directories live under a memory file
# system, /etc is a private copy bound over the real one, /run, /opt and /var/lib are memory
# file systems, /proc/swaps is a file of ours, the network has only its own loopback, and
# systemctl, docker, modprobe, sysctl, mount and swapoff are stand-ins found first on PATH.
# Nothing of the host is written.
set -u
tolvo=$1
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
if [ "${AGENT_E2E_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "SKIP: needs root and mount and network namespaces"
    exit 77
  fi
  exec env AGENT_E2E_INSIDE=1 unshare --mount --net --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/agent-e2e-XXXXXX)
mount -t tmpfs tmpfs "$work" || { echo "cannot mount tmpfs over $work"; exit 1; }
cleanup() {
  [ -n "${agent:-}" ] && kill "$agent" 2>/dev/null
  [ -f "$work/kubelet.pid" ] && kill "$(cat "$work/kubelet.pid")" 2>/dev/null
  umount -R "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}
trap cleanup EXIT
ip link set lo up 2>/dev/null || true
# The fstab is replaced by a rename, so the whole /etc is a private copy.
cp -a /etc "$work/etc-root" 2>/dev/null
touch "$work/etc-root/fstab"
mount --bind "$work/etc-root" /etc || { echo "cannot bind a private /etc"; exit 1; }
mount -t tmpfs tmpfs /var/log || { echo "cannot mount tmpfs over /var/log"; exit 1; }
# The container engine controller creates the engine's data root and clears its network state
# under /var/lib/docker.
mount -t tmpfs tmpfs /var/lib || { echo "cannot mount tmpfs over /var/lib"; exit 1; }
# The kubelet bring-up touches /run/xtables.lock, creates /opt/cni/bin and reads /proc/swaps.
for d in /run /opt; do mount -t tmpfs tmpfs "$d" || { echo "cannot mount tmpfs over $d"; exit 1; }; done
printf 'Filename\tType\tSize\tUsed\tPriority\n' > "$work/swaps"
mount --bind "$work/swaps" /proc/swaps || { echo "cannot bind over /proc/swaps"; exit 1; }

mkdir -p "$work/bin" "$work/etc" "$work/var/lib/tolvo" "$work/safe" "$work/logs" "$work/etcd"
for prog in docker modprobe sysctl mount swapoff; do
  printf '#!/bin/sh\necho "%s $*" >> %s/calls.log\nexit 0\n' "$prog" "$work" > "$work/bin/$prog"
  chmod +x "$work/bin/$prog"
done
# systemctl: the unit tolvo-kubelet runs once started while "kubelet-enabled" exists; its
# start launches the kubelet stand-in, a health endpoint on 127.0.0.1:10248.
mkdir -p "$work/healthz/healthz"
echo ok > "$work/healthz/healthz/syncloop"
cat > "$work/bin/systemctl" <<SH
#!/bin/bash
echo "systemctl \$*" >> $work/calls.log
[ "\$2" = tolvo-kubelet ] || exit 0
case "\$1" in
  status) [ -f $work/kubelet.running ] ;;
  stop) [ -f $work/kubelet.pid ] && kill "\$(cat $work/kubelet.pid)" 2>/dev/null
        rm -f $work/kubelet.pid $work/kubelet.running ;;
  start) [ -f $work/kubelet-enabled ] || exit 0
         setsid python3 -m http.server 10248 --bind 127.0.0.1 --directory $work/healthz \
           </dev/null >/dev/null 2>&1 &
         echo \$! > $work/kubelet.pid
         touch $work/kubelet.running ;;
esac
SH
chmod +x "$work/bin/systemctl"
# The cluster CA and the kubelet's and kube-proxy's client pairs, as the secret pass installs
# them.
mkdir -p "$work/safe-src/current"
(
  cd "$work/safe-src/current" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=ca.demo@$(date +%s)" 2>/dev/null
  for c in kubelet kube-proxy; do
    openssl req -newkey rsa:2048 -nodes -keyout "$c.key" -out "$c.csr" -subj "/CN=$c" 2>/dev/null
    openssl x509 -req -in "$c.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$c.crt" -days 2 2>/dev/null
  done
) || { echo "cannot make the test certificates"; exit 1; }
# The cloud provider's instance preparation ran before (the box marker is there).
port=18250
"$TOLVO_TEST_CONFIG" "$work" "$work/etc/daemon.yaml" <<YAML || { echo "cannot write the configuration"; exit 1; }
cluster: {name: demo}
node_group: workers
tolvo_cloud_provider: {type: bare}
secret_provider: {type: dir, dir: {path: $work/store}}
master_addresses: {static: [10.0.0.10]}
http_server: {enable: true, read_only_port: $port}
node_monitor_period: 1s
node_monitor_min_period: 1s
etcd_storage: {path: $work/etcd}
tolvo: {fixed: {log_dir: $work/logs, var_lib_dir: $work/var/lib, safe_config_dir: $work/safe,
  cluster_config_dir: $work/kube, tolvo_dir: $work/tolvo}}
YAML
echo "combined" > "$work/var/lib/tolvo/stage-hash-setup"
mount -t tmpfs tmpfs "$work/safe" && touch "$work/safe/box.properties"
# The node package the masters would publish, packed by GNU tar (with its "./" directory entry):
# the cluster CA and the kubelet's and kube-proxy's client pairs.
mkdir -p "$work/pkg" "$work/store/data/node"
cp "$work/safe-src/current/"{ca.crt,kubelet.crt,kubelet.key,kube-proxy.crt,kube-proxy.key} "$work/pkg/"
tar czf "$work/store/data/node/node.tgz" -C "$work/pkg" .

PATH="$work/bin:$PATH" "$tolvo" --config "$work/etc/daemon.yaml" > "$work/agent.log" 2>&1 &
agent=$!

passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }

# Three passes: the kubelet unit (not running here) is restarted once in each.
status_file="$work/var/lib/tolvo/status-agent.yaml"
# Bounded only so that a broken agent fails the test instead of hanging it.
for _ in $(seq 1 600); do
  n=$(grep -c "Configuring and (re-)starting kubelet" "$work/agent.log" 2>/dev/null)
  [ "${n:-0}" -ge 4 ] && [ -f "$status_file" ] && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$agent" 2>/dev/null; then ok; else fail "agent ended"; fi
n=$(grep -c "Configuring and (re-)starting kubelet" "$work/agent.log")
if [ "$n" -ge 3 ]; then ok; else fail "only $n passes"; fi
for text in "Configuration loaded" "File '$work/safe/box.properties' exists, box configuration is skipped" \
    "Current agent hash is "; do
  if grep -qF -- "$text" "$work/agent.log"; then ok; else fail "log lacks: $text"; fi
done
if [ -f "$status_file" ] && grep -qF "TolvoAgentInstanceReady" "$status_file"; then ok; else fail "status file"; fi
if mountpoint -q "$work/safe" && grep -q "tmpfs" <(findmnt -n -o FSTYPE "$work/safe"); then ok; else
  fail "safe directory is not a memory file system"; fi
# The secret pass installed the node package and restarted the kubelet. While the kubelet
# controller cannot restart it, the checksums stay unwritten so every pass tries again; once it
# can, the package is saved and the kubelet restarted once.
if cmp -s "$work/safe/current/ca.crt" "$work/pkg/ca.crt" && [ "$(stat -c %a "$work/safe/current")" = 700 ] &&
    [ "$(stat -L -c %a "$work/safe/current/kubelet.key")" = 600 ]; then ok; else fail "node package not installed"; fi
restarts=$(grep -c "secrets-controller> INFO: Restarting kubelet" "$work/agent.log")
if grep -q "Error while restarting kubelet" "$work/agent.log"; then
  if [ ! -e "$work/safe/current-checksum" ] && [ "$restarts" -ge 2 ]; then ok; else
    fail "a failed restart must be retried ($restarts restarts)"; fi
else
  saves=$(grep -c "Saving the cluster secrets" "$work/agent.log")
  if [ "$restarts" -eq 1 ] && [ "$saves" -eq 1 ] && [ -s "$work/safe/current-checksum" ]; then ok; else
    fail "expected one save and one restart, got $saves and $restarts"; fi
fi
body=$(curl -s --max-time 5 "http://127.0.0.1:$port/metrics")
if grep -q '^tolvo_agent_status{status="running"} 1' <<<"$body"; then ok; else fail "metrics endpoint"; echo "$body" | head -20; fi
# Each bring-up rendered the static pods and the kubeconfigs, and ended with the unit's start.
for f in kube/manifests/kube-proxy.manifest kube/manifests/k8s-api-haproxy.manifest var/lib/kubelet/kubeconfig \
    kube/tolvo-kubelet safe/instance/ca.crt; do
  if [ -s "$work/$f" ]; then ok; else fail "bring-up did not write $f"; fi
done
if grep -q "^swapoff -a" "$work/calls.log" && grep -q "^systemctl start tolvo-kubelet" "$work/calls.log"; then ok; else
  fail "bring-up did not reach its end"; grep -i "restart-kubelet" "$work/agent.log" | tail -3; fi

# The kubelet comes up at the next bring-up and answers its health endpoint.
touch "$work/kubelet-enabled"
healthy() { curl -s --max-time 2 -o /dev/null -w '%{http_code}' http://127.0.0.1:10248/healthz/syncloop | grep -q 200; }
for _ in $(seq 1 600); do healthy && break; sleep 0.1; done
if healthy; then ok; else fail "kubelet stand-in did not come up"; fi
# Silenced, the kubelet is restarted once its endpoints have not answered for two minutes.
starts=$(grep -c "^systemctl start tolvo-kubelet" "$work/calls.log")
kill "$(cat "$work/kubelet.pid")"
silenced=$(date +%s)
restarted=
for _ in $(seq 1 1800); do  # bounded only so that a broken agent fails the test
  [ "$(grep -c "^systemctl start tolvo-kubelet" "$work/calls.log")" -gt "$starts" ] && { restarted=$(date +%s); break; }
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$restarted" ] && [ $((restarted - silenced)) -ge 115 ]; then ok; else
  fail "restart after silence: silenced at $silenced, restarted at ${restarted:-never}"; fi
if grep -qF "Error checking kubelet liveness" "$work/agent.log"; then ok; else fail "no liveness warning"; fi
for _ in $(seq 1 300); do healthy && break; sleep 0.1; done
if healthy; then ok; else fail "kubelet stand-in not back after the restart"; fi

kill "$agent" 2>/dev/null
wait "$agent" 2>/dev/null
agent=

# The agent started again over the installed node (as after an update or a kill): its first
# pass logs no ERROR line and reports every condition True. (The setup stage digest is the
# agent's own now, as a completed setup leaves it.)
sed -n 's/.*Current agent hash is "\([0-9a-f]*\)".*/\1/p' "$work/agent.log" | head -n 1 > "$work/var/lib/tolvo/stage-hash-setup"
rm -f "$status_file"
PATH="$work/bin:$PATH" "$tolvo" --config "$work/etc/daemon.yaml" > "$work/agent2.log" 2>&1 &
agent=$!
for _ in $(seq 1 600); do  # bounded only so that a broken agent fails the test
  [ -s "$status_file" ] && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
kill "$agent" 2>/dev/null
wait "$agent" 2>/dev/null
agent=
if [ -s "$status_file" ] && ! grep -q "ERROR" "$work/agent2.log"; then ok; else
  fail "restarted agent: ERROR in its first pass"; grep -E "ERROR|WARN" "$work/agent2.log" | head -5; fi
conds=$(grep -c "TolvoAgent[A-Za-z]*Ready" "$status_file" 2>/dev/null)
if [ "${conds:-0}" -ge 3 ] && ! grep -qE "status: \"?(False|Unknown)" "$status_file"; then ok; else
  fail "restarted agent: a condition not True"; cat "$status_file" 2>/dev/null | head -40; fi

# A configuration that cannot be loaded ends the agent with status 1 before the metrics
# endpoint starts.
out=$(PATH="$work/bin:$PATH" timeout 20 "$tolvo" --config "$work/none/daemon.yaml" 2>&1)
status=$?
if [ "$status" -eq 1 ] && grep -qF "Configuration cannot be loaded: " <<<"$out" &&
    ! grep -qF "metrics server: start listening" <<<"$out"; then ok; else
  fail "bad configuration: status $status"; head -c 2000 <<<"$out"; fi
if [ "$failed" -ne 0 ]; then head -c 4000 "$work/agent.log"; fi
echo "agent e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
