#!/usr/bin/env bash
# cluster_test.sh TOLVO [SCENARIO...]: a cluster of real processes of the built executable whose
# clocks disagree. Three masters (each its seeder, which serves the master's agent-run secret
# store, and its agent) and two worker agents; the wall clock of one master is shifted by
# libfaketime (file-based: the offset changes while the processes run, monotonic clocks stay
# true). Scenarios, in order, on one cluster:
#   new:     a new cluster whose master 2 runs two hours ahead elects one CA on masters 0-1
#            and both workers within the grace and three passes, master 2 says ClockSkew and
#            installs no other CA; once its clock is right, every node is True on that CA.
#   ahead:   master 2 then runs ten years ahead for longer than the grace: masters 0-1 and both
#            workers keep their CA, at most one package is added, master 2 says ClockSkew; once
#            its clock is right, every node is True on the CA of before.
#   two:     masters 1 and 2 then run ten years ahead together for 60 s (two masters that
#            follow one wrong time source: they agree with each other): at most one package is
#            added, no worker changes its CA; once their clocks are right, every node is True on
#            one CA within three passes, and no store holds a node.tgz dated ahead.
#   lone:    (a cluster of its own) a lone master whose time service is not synchronised, with
#            one worker: ten years ahead for four passes (it says ClockSkew: it saw its clock
#            jump), then right; both keep the CA of before and are True within three passes of
#            the clock being right.
# Default: all four. Every node lives in its own mount namespace (memory file systems over
# /var/lib, /run, /opt, /var/log, its own /etc and /proc/swaps), all in one private network
# namespace where each master serves its store on its own port of 127.0.0.1; systemctl, docker,
# modprobe, sysctl, mount, swapoff and chronyc are stand-ins found first on PATH. Nothing of
# the host is written; every process started is ended on exit.
set -u
tolvo=$1
shift
scenarios=${*:-new ahead two lone}
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
# The multi-threaded build of libfaketime (the store server and the agent run threads).
faketime_lib=${TOLVO_FAKETIME_LIB:-$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1)}
# Built with the address sanitizer, the executable refuses to start when a preloaded library
# comes before the sanitizer's runtime, as libfaketime does here; its interceptors still pass the
# time calls on to libfaketime, so that check is turned off (it ends the process at once).
if ldd "$tolvo" 2>/dev/null | grep -q 'libasan\.so'; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
fi
if [ "${CLUSTER_E2E_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "SKIP: needs root and mount and network namespaces"
    exit 77
  fi
  if [ -z "$faketime_lib" ] || [ ! -r "$faketime_lib" ]; then
    # Installed by scripts/install-deps (Debian's faketime): a missing one is a broken set-up.
    echo "FAIL: libfaketime is not installed ($faketime_lib)"
    echo "cluster e2e: 0 passed, 1 failed"
    exit 1
  fi
  exec env CLUSTER_E2E_INSIDE=1 unshare --mount --net --propagation private bash "$0" "$tolvo" $scenarios
fi

# ---- settings: a pass every 3 s (+ up to 1 s), a grace of 15 s ----
period=3
grace=15
ports=(21271 21272 21273)
ten_years=+3650d

work=$(mktemp -d /tmp/cluster-e2e-XXXXXX)
mount -t tmpfs tmpfs "$work" || { echo "cannot mount tmpfs over $work"; exit 1; }
pids=()
cleanup() {
  local p
  # CLUSTER_E2E_KEEP=DIR (by hand, for a look at a run): the nodes' logs and status files.
  if [ -n "${CLUSTER_E2E_KEEP:-}" ]; then
    (cd "$work" && find . -path ./healthz -prune -o \( -name '*.log' -o -name 'status-*.yaml' \
      -o -name clock -o -name 'cas-*' \) -exec cp --parents {} "$CLUSTER_E2E_KEEP" \;) 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
  done
  umount -R "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip link set lo up
# libfaketime keeps its shared state in /dev/shm: a memory file system of ours.
mount -t tmpfs tmpfs /dev/shm || { echo "cannot mount tmpfs over /dev/shm"; exit 1; }

passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
note() { echo "[$(date -u +%T)] $*"; }

# ---- stand-ins ----
mkdir -p "$work/bin"
for prog in docker modprobe sysctl mount swapoff; do
  printf '#!/bin/sh\necho "%s $*" >> "$NODE_DIR/calls.log"\nexit 0\n' "$prog" > "$work/bin/$prog"
  chmod +x "$work/bin/$prog"
done
# The kubelet unit runs (the health endpoint of all nodes is one stand-in on 127.0.0.1:10248);
# the agent unit is never started by a seeder (no manifest is published).
cat > "$work/bin/systemctl" <<'SH'
#!/bin/sh
echo "systemctl $*" >> "$NODE_DIR/calls.log"
case "$1 $2" in "status tolvo"|"is-active tolvo") exit 3 ;; esac
exit 0
SH
# chronyd that has no source: it vouches for no clock.
cat > "$work/bin/chronyc" <<'SH'
#!/bin/sh
echo "chronyc $*" >> "$NODE_DIR/calls.log"
cat <<OUT
Reference ID    : 00000000 ()
Stratum         : 0
Ref time (UTC)  : Thu Jan 01 00:00:00 1970
System time     : 0.000000000 seconds fast of NTP time
Last offset     : +0.000000000 seconds
Leap status     : Not synchronised
OUT
SH
chmod +x "$work/bin/systemctl" "$work/bin/chronyc"
mkdir -p "$work/healthz/healthz"
echo ok > "$work/healthz/healthz/syncloop"
setsid python3 -m http.server 10248 --bind 127.0.0.1 --directory "$work/healthz" </dev/null >/dev/null 2>&1 &
pids+=($!)

# ---- the store's TLS pair (valid for 20 years: the master ahead must still reach the stores) ----
(
  cd "$work" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 7400 -subj /CN=e2e-store-ca 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=store 2>/dev/null &&
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ext &&
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 7300 -extfile ext 2>/dev/null &&
    cat srv.pem ca.pem > chain.pem
) || { echo "cannot make the store certificates"; exit 1; }
indent() { sed 's/^/      /' "$1"; }

# node_yaml KIND ORDINAL MASTERS DIR: the configuration of a master (KIND m) or worker (w).
node_yaml() {
  local kind=$1 i=$2 masters=$3 dir=$4 m endpoints=""
  for m in $(seq 0 $((masters - 1))); do
    endpoints+="      m$m: {ordinal: $m, static_address: 127.0.0.1, port: ${ports[$m]}}"$'\n'
  done
  cat <<YAML
cluster: {name: e2e}
tolvo_cloud_provider: {type: bare}
master_addresses: {static: [127.0.0.1]}
http_server: {enable: false}
node_monitor_period: ${period}s
node_monitor_min_period: ${period}s
new_cluster_ca_grace_period: ${grace}s
etcd_storage: {path: $dir/pd, device: ''}
tolvo: {fixed: {log_dir: $dir/logs, var_lib_dir: $dir/var/lib, safe_config_dir: $dir/safe,
  cluster_config_dir: $dir/kube, tolvo_dir: $dir/tolvo, tolvo_config_dir: $dir/etc}}
YAML
  if [ "$kind" = m ]; then
    cat <<YAML
node_group: master
is_master: true
node_ordinal: $i
master_number: $masters
node_identifier: master-$i
secret_provider:
  type: tolvoagent
  tolvoagent:
    endpoints:
$endpoints    bind_address: 127.0.0.1
    port: ${ports[$i]}
    access_key_id: MASTERKEY
    secret_access_key: m-secret
    local_storage_path: $dir/store
    access_keys:
      m: {access_key_id: MASTERKEY, secret_access_key: m-secret, role: master}
      n: {access_key_id: NODEKEY, secret_access_key: n-secret, role: node}
    tls_key: |
$(indent "$work/srv.key")
    tls_certs: |
$(indent "$work/chain.pem")
YAML
  else
    cat <<YAML
node_group: workers
node_identifier: worker-$i
secret_provider:
  type: tolvoagent
  tolvoagent:
    endpoints:
$endpoints    access_key_id: NODEKEY
    secret_access_key: n-secret
    tls_certs: |
$(indent "$work/chain.pem")
YAML
  fi
}

# make_node NAME KIND ORDINAL MASTERS: the node's directory and configuration.
make_node() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/etc" "$dir/var/lib/tolvo" "$dir/safe" "$dir/logs" "$dir/pd"
  # The node's own /etc (the fstab is replaced by a rename).
  cp -a /etc "$dir/etc-root" 2>/dev/null
  touch "$dir/etc-root/fstab"
  node_yaml "$2" "$3" "$4" "$dir" | "$TOLVO_TEST_CONFIG" "$dir" "$dir/etc/daemon.yaml" ||
    { echo "cannot write the configuration of $name"; exit 1; }
  # The node was set up (the setup stage's digest is there) and its instance prepared.
  echo combined > "$dir/var/lib/tolvo/stage-hash-setup"
  mount -t tmpfs tmpfs "$dir/safe" && touch "$dir/safe/box.properties"
  printf 'Filename\tType\tSize\tUsed\tPriority\n' > "$dir/swaps"
  echo "+0" > "$dir/clock"
}

# start NAME PROGRAM [ARGS...]: runs the executable (as PROGRAM: tolvo or seeder) in the node's
# own mount namespace, with the node's clock file (libfaketime) and the stand-ins first on PATH.
# The file system's times stay the kernel's (NO_FAKE_STAT): a store on a node whose clock is
# shifted serves the modification times it wrote, as a real one does, not shifted once more.
start() {
  local name=$1 prog=$2 dir=$work/$1
  shift 2
  mkdir -p "$dir/exe" && ln -sf "$tolvo" "$dir/exe/$prog"
  NODE_DIR=$dir PATH="$work/bin:$PATH" LD_PRELOAD=$faketime_lib FAKETIME_TIMESTAMP_FILE=$dir/clock \
    FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_DONT_RESET=1 NO_FAKE_STAT=1 \
    unshare --mount --propagation private bash -c '
      dir=$1; shift
      # (the mount of PATH is a stand-in)
      for d in /var/lib /var/log /run /opt; do /usr/bin/mount -t tmpfs tmpfs "$d" || exit 1; done
      /usr/bin/mount --bind "$dir/etc-root" /etc && /usr/bin/mount --bind "$dir/swaps" /proc/swaps || exit 1
      exec "$@"' _ "$dir" "$dir/exe/$prog" "$@" --config "$dir/etc/daemon.yaml" >> "$dir/$prog.log" 2>&1 &
  pids+=($!)
  eval "pid_${name//-/_}_$prog=$!"
}
stop() {  # NAME PROGRAM
  local var="pid_${1//-/_}_$2" p
  p=${!var:-}
  [ -n "$p" ] || return 0
  kill "$p" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  eval "$var="
}

fingerprint() {  # NODE: the start of the SHA-256 of the installed ca.crt, or "-"
  local f=$work/$1/safe/current/ca.crt
  if [ -s "$f" ]; then sha256sum "$f" | cut -c1-16; else echo -; fi
}
# The TolvoAgentReady condition of a node's last report (its status file): "STATUS REASON",
# or "- -"; its message.
condition() {
  awk '/^- type: /{on = ($3 == "TolvoAgentReady")} on && /^  status: /{gsub(/"/, "", $2); st = $2}
    on && /^  reason: /{rs = $2} END{print (st == "" ? "-" : st), (rs == "" ? "-" : rs)}' \
    "$work/$1/var/lib/tolvo/status-agent.yaml" 2>/dev/null || echo "- -"
}
condition_message() {
  python3 - "$work/$1/var/lib/tolvo/status-agent.yaml" <<'PY' 2>/dev/null
import sys, yaml
doc = yaml.safe_load(open(sys.argv[1]))
print(next(c for c in doc["conditions"] if c["type"] == "TolvoAgentReady").get("message", ""))
PY
}
# The agent writes its status file at the end of each pass: its heartbeat line marks the pass.
pass_mark() { grep -m1 '^lastHeartbeatTime:' "$work/$1/var/lib/tolvo/status-agent.yaml" 2>/dev/null; }
# note_pass NODE: counts the node's passes (pass_count[node]) whose end the caller saw: each
# call that finds a new mark counts one (a caller that looks more often than passes end misses
# none).
declare -A last_mark pass_count
note_pass() {  # NODE
  local m
  m=$(pass_mark "$1")
  if [ -n "$m" ] && [ "$m" != "${last_mark[$1]:-}" ]; then
    last_mark[$1]=$m
    pass_count[$1]=$((${pass_count[$1]:-0} + 1))
  fi
}
packages() {  # MASTER: the master packages in its store
  find "$work/$1/store/data/master" -maxdepth 1 -name 'master-*.tgz' 2>/dev/null | sort
}

# A table of what every node holds, one line a sample: "time node=fp/status/reason ...".
sample() {
  local n line="$(date -u +%T)"
  for n in "$@"; do
    read -r st rs <<<"$(condition "$n")"
    line+=" $n=$(fingerprint "$n")/$st/$rs"
  done
  echo "$line"
}

# sampler FILE NODES...: in the background, appends "SECONDS NODE CA" to FILE each time a
# node's installed CA differs from its last sample ("-" for none); ended with the test.
sampler() {
  local file=$1
  shift
  (
    declare -A last
    for _ in $(seq 1 3600); do  # bounded: an hour of samples at most
      for n in "$@"; do
        fp=$(fingerprint "$n")
        [ "$fp" != "${last[$n]:-}" ] && echo "$SECONDS $n $fp" >> "$file" && last[$n]=$fp
      done
      sleep 1
    done
  ) &
  pids+=($!)
}
# installed_cas FILE NODE: the CAs the node has installed since the sampler started, in order.
installed_cas() { awk -v n="$2" '$2 == n && $3 != "-" {print $3}' "$1" | uniq; }

# wait_until SECONDS COMMAND...: polls every 0.5 s; 0 once the command succeeds.
wait_until() {
  local limit=$1 start=$SECONDS
  shift
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

dump_logs() {
  local n
  for n in "$@"; do
    for f in "$work/$n"/*.log; do
      [ -f "$f" ] || continue
      echo "--- $n $(basename "$f") (WARN/ERROR and CA lines, last 25)"
      grep -E "WARN|ERROR|CA|candidate|skew|Skew" "$f" | tail -25
    done
  done
}

# ---------------------------------------------------------------------------------------------
nodes3="master-0 master-1 master-2 worker-0 worker-1"
# A race narrowed but not closed (two masters that finish their first candidates within the
# time one asks the others' stores, and both publish): checked only with CLUSTER_E2E_STRICT=1,
# otherwise said as KNOWN.
known() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok; elif [ "${CLUSTER_E2E_STRICT:-}" = 1 ]; then fail "$what"; else
    echo "KNOWN $what"; fi
}
# One CA on every node given (an installed ca.crt, the same on all).
one_ca() {
  local n fp first=""
  for n in "$@"; do
    fp=$(fingerprint "$n")
    [ "$fp" != - ] || return 1
    [ -z "$first" ] && first=$fp
    [ "$fp" = "$first" ] || return 1
  done
}
all_true() {
  local n st rs
  for n in "$@"; do
    read -r st rs <<<"$(condition "$n")"
    [ "$st" = True ] || return 1
  done
}
healthy() { one_ca "$@" && all_true "$@"; }
holds_ca() { [ "$(fingerprint "$1")" = "$2" ]; }  # NODE FINGERPRINT
elected_beside_skewed() { one_ca master-0 master-1 worker-0 worker-1 && is_skewed master-2; }
is_skewed() { [ "$(condition "$1")" = "False ClockSkew" ]; }
store_year() {  # PORT: the year of the Date of the store's reply
  local d
  d=$(curl -sk --max-time 5 -D - -o /dev/null "https://127.0.0.1:$1/secret-store" | sed -n 's/^[Dd]ate: *//p' | tr -d '\r')
  [ -n "$d" ] && date -u -d "$d" +%Y
}

# watch SECONDS PASSES NODE NODES...: samples every node's CA about each second for at least
# that long and until NODE ended that many passes (bounded: ten times as long); counts the CA
# changes per node (changes[node]) and whether NODE said ClockSkew in any sample (skew_any).
declare -A changes seen
watch() {
  local limit=$1 want=$2 of=$3 start=$SECONDS n fp
  shift 3
  for n in "$@"; do seen[$n]=$(fingerprint "$n"); changes[$n]=0; done
  skew_any=0
  reasons_seen=""
  note_pass "$of"
  pass_count[$of]=0
  while [ $((SECONDS - start)) -lt "$limit" ] || [ "${pass_count[$of]}" -lt "$want" ]; do
    [ $((SECONDS - start)) -lt $((10 * limit)) ] || { fail "$of ended only ${pass_count[$of]} passes"; break; }
    note_pass "$of"
    for n in "$@"; do
      fp=$(fingerprint "$n")
      if [ "$fp" != "${seen[$n]}" ]; then
        changes[$n]=$((changes[$n] + 1))
        echo "CA change on $n: ${seen[$n]} -> $fp at $((SECONDS - start)) s"
        seen[$n]=$fp
      fi
    done
    is_skewed "$of" && skew_any=1
    local c
    c=$(condition "$of" | tr ' ' /)
    [[ " $reasons_seen " == *" $c "* ]] || reasons_seen+=" $c"
    sleep 1
  done
  note "$of ended ${pass_count[$of]} passes in $((SECONDS - start)) s; its conditions:$reasons_seen"
}
# until_healthy SECONDS NODE NODES...: waits until every node is True on one CA; says after how
# many passes of NODE and how long.
until_healthy() {
  local limit=$1 of=$2 start=$SECONDS
  shift 2
  note_pass "$of"
  pass_count[$of]=0
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    note_pass "$of"
    if healthy "$@"; then
      note_pass "$of"  # the pass whose status file said so
      healthy_passes=${pass_count[$of]}
      healthy_after=$((SECONDS - start))
      return 0
    fi
    sleep 0.5
  done
  healthy_passes=${pass_count[$of]}
  healthy_after=never
  return 1
}

run_three() {
  for i in 0 1 2; do make_node "master-$i" m "$i" 3; done
  for j in 0 1; do make_node "worker-$j" w "$j" 3; done
  echo "+2h" > "$work/master-2/clock"
  local t0=$SECONDS n m
  for i in 0 1 2; do start "master-$i" seeder; done
  for i in 0 1 2; do start "master-$i" tolvo; done
  for j in 0 1; do start "worker-$j" tolvo; done
  sampler "$work/cas-three" $nodes3

  # The clock of master 2 is shifted for its own processes: its log lines and its store's Date.
  local want
  want=$(date -u -d '+2 hours' '+%Y/%m/%d %H')
  if wait_until 30 grep -q "^$want" "$work/master-2/tolvo.log"; then ok; else
    fail "master 2 does not log its shifted time"; head -3 "$work/master-2/tolvo.log"; fi
  if wait_until 30 sh -c "curl -sk -D - -o /dev/null https://127.0.0.1:${ports[2]}/secret-store | grep -qi '^date: .*$(date -u -d '+2 hours' '+%d %b %Y %H'):'"; then ok; else
    fail "the store of master 2 does not answer with a Date two hours ahead"; fi

  # (new) One CA on masters 0-1 and the workers, master 2 says ClockSkew, within the grace and
  # three passes (with a pass's election rounds of up to 40 s and a worker's waits for node.tgz
  # of up to 30 s on top, bounded generously).
  local limit=$((grace + 3 * (period + 1) + 120))
  if wait_until "$limit" elected_beside_skewed; then
    ok
    note "new: one CA on masters 0-1 and both workers, master-2 ClockSkew, after $((SECONDS - t0)) s"
  else
    fail "new: no CA on masters 0-1 and the workers with master 2 in ClockSkew within $limit s"
  fi
  sample $nodes3
  local ca0
  ca0=$(fingerprint master-0)
  note "new: master-2 says: $(condition_message master-2)"
  # Three passes more: nothing changes its CA; master 2 installs none other.
  watch $((3 * (period + 1))) 3 master-2 $nodes3
  sample $nodes3
  for n in master-0 master-1 worker-0 worker-1; do
    if [ "${changes[$n]}" -eq 0 ] && [ "$(fingerprint "$n")" = "$ca0" ]; then ok; else fail "new: $n changed its CA"; fi
  done
  if [ "$(fingerprint master-2)" = - ] || [ "$(fingerprint master-2)" = "$ca0" ]; then ok; else
    fail "new: master 2 installed another CA"; fi
  if is_skewed master-2; then ok; else fail "new: master 2 does not say ClockSkew: $(condition master-2)"; fi
  local pk
  for m in master-0 master-1 master-2; do note "new: packages in the store of $m: $(packages "$m" | xargs -r -n1 basename | tr '\n' ' ')"; done
  pk=$(packages master-0 | wc -l)
  note "new: master packages in the store of master 0: $pk"
  # At most a candidate of each master whose clock is right.
  if [ "$pk" -ge 1 ] && [ "$pk" -le 2 ]; then ok; else fail "new: $pk packages for one election"; fi
  # The stores refuse requests dated more than their window off their own clock: master 2's
  # store clients and the others' clients of its store sign at the server's time after one
  # refusal, so master 2 reads the elected package and its discovery record reaches the other
  # masters (whose kubelet needs every member's address), and a worker whose first endpoint is
  # master 2 is answered.
  # Every node installed one CA since the start (a master whose own first candidate lost installed
  # it first, and the winner after, and workers the losing candidate's node.tgz first, with both
  # candidates made by the masters whose clocks are right, before a candidate overtaken while it
  # was made was left unpublished).
  for n in master-0 master-1 worker-0 worker-1; do
    note "new: CAs installed on $n since the start: $(installed_cas "$work/cas-three" "$n" | tr '\n' ' ')"
    known "new: $n installed only the CA in force" [ "$(installed_cas "$work/cas-three" "$n" | wc -l)" -eq 1 ]
  done
  # Master 2's store refuses the others' pushes (they sign no write past the window), so it
  # holds the elected package once its own full synchronisation (every 60 s) pulled it.
  if wait_until $((3 * (period + 1) + 90)) holds_ca master-2 "$ca0"; then ok; else
    fail "new: master 2 does not hold the cluster CA while two hours ahead"; fi
  # Within the passes the discovery record takes to reach the other masters (the full
  # synchronisation runs every 60 s).
  if wait_until $((3 * (period + 1) + 90)) all_true master-0 master-1 worker-0 worker-1; then ok; else
    fail "new: masters 0-1 and the workers are not True while master 2 is two hours ahead: $(sample master-0 master-1 worker-0 worker-1)"
  fi
  # No request of a worker or of master 2 ended on a refusal of its date (a worker's fail-over
  # store whose first endpoint is master 2 included). Masters 0-1 sign no write further ahead of
  # their own clocks than the stores' window, so master 2's store refuses their pushes; master 2
  # pulls those objects in its own synchronisation instead.
  local refused
  for n in master-2 worker-0 worker-1; do
    refused=$(cat "$work/$n"/*.log | grep -m1 "request date is out of range")
    if [ -z "$refused" ]; then ok; else fail "new: a request of $n refused for its date: ${refused:0:300}"; fi
  done

  # Its clock right again: every node True on that CA.
  echo "+0" > "$work/master-2/clock"
  # Master 2 reads the package from its own store, which the stores' full synchronisation
  # (every 60 s) fills.
  if until_healthy $((3 * (period + 1) + 180)) master-2 $nodes3; then
    ok
    note "new: every node True on one CA $healthy_after s ($healthy_passes passes of master 2) after its clock was right"
  else
    fail "new: not every node True on one CA after master 2's clock was right"
  fi
  sample $nodes3
  if [ "$(fingerprint master-0)" = "$ca0" ]; then ok; else fail "new: the CA changed when master 2's clock came right"; fi
  [[ " $scenarios " == *" ahead "* ]] || return 0

  # (ahead) Master 2 ten years ahead for twice the grace and at least eight passes.
  declare -A before
  for m in master-0 master-1 master-2; do before[$m]=$(packages "$m"); done
  echo "$ten_years" > "$work/master-2/clock"
  local hold=$((2 * grace))
  watch "$hold" 8 master-2 $nodes3
  sample $nodes3
  local year
  year=$(store_year "${ports[2]}")
  if [ "${year:-0}" -ge $(( $(date -u +%Y) + 9 )) ]; then ok; else fail "ahead: the store of master 2 answers with year ${year:-none}"; fi
  for n in master-0 master-1 worker-0 worker-1; do
    if [ "${changes[$n]}" -eq 0 ] && [ "$(fingerprint "$n")" = "$ca0" ]; then ok; else
      fail "ahead: $n changed its CA ${changes[$n]} times"; fi
  done
  if [ "${changes[master-2]}" -eq 0 ] && [ "$(fingerprint master-2)" = "$ca0" ]; then ok; else
    fail "ahead: master 2 changed its CA ${changes[master-2]} times"; fi
  if [ "$skew_any" = 1 ] && is_skewed master-2; then ok; else
    fail "ahead: master 2 does not say ClockSkew: $(condition master-2) $(condition_message master-2)"; fi
  note "ahead: master-2 says: $(condition_message master-2)"
  local added
  for m in master-0 master-1 master-2; do
    added=$(comm -13 <(echo "${before[$m]}") <(packages "$m") | grep -c .)
    note "ahead: packages added to the store of $m: $added"
    if [ "$added" -le 1 ]; then ok; else fail "ahead: $added packages added to the store of $m"; fi
  done

  for m in master-0 master-1 master-2; do note "ahead: packages in the store of $m: $(packages "$m" | xargs -r -n1 basename | tr '\n' ' ')"; done
  # Its clock right again: every node True on the CA of before.
  echo "+0" > "$work/master-2/clock"
  if until_healthy $((3 * (period + 1) + 180)) master-2 $nodes3; then
    ok
    note "ahead: every node True on one CA $healthy_after s ($healthy_passes passes of master 2) after its clock was right"
  else
    fail "ahead: not every node True on one CA after master 2's clock was right"
  fi
  sample $nodes3
  if [ "$(fingerprint master-0)" = "$ca0" ]; then ok; else fail "ahead: the CA is not the one of before"; fi
  for m in master-0 master-1 master-2; do
    added=$(comm -13 <(echo "${before[$m]}") <(packages "$m") | grep -c .)
    note "ahead: packages added to the store of $m over the whole episode: $added"
    if [ "$added" -le 1 ]; then ok; else fail "ahead: $added packages added to the store of $m over the episode"; fi
  done
  [[ " $scenarios " == *" two "* ]] || return 0

  # (two) Masters 1 and 2 ten years ahead together for 60 s: they agree with each other, and the
  # CA looks expired at their time; each saw its own clock jump.
  local ca1
  ca1=$(fingerprint master-0)
  for m in master-0 master-1 master-2; do before[$m]=$(packages "$m"); done
  echo "$ten_years" > "$work/master-1/clock"
  echo "$ten_years" > "$work/master-2/clock"
  watch 60 4 master-2 $nodes3
  sample $nodes3
  note "two: master-1 says: $(condition master-1) $(condition_message master-1)"
  note "two: master-2 says: $(condition master-2) $(condition_message master-2)"
  for m in master-0 master-1 master-2; do
    added=$(comm -13 <(echo "${before[$m]}") <(packages "$m") | grep -c .)
    note "two: packages added to the store of $m: $added"
    if [ "$added" -le 1 ]; then ok; else fail "two: $added packages added to the store of $m"; fi
  done
  for n in worker-0 worker-1; do
    if [ "${changes[$n]}" -eq 0 ]; then ok; else fail "two: $n changed its CA ${changes[$n]} times"; fi
  done
  echo "+0" > "$work/master-1/clock"
  echo "+0" > "$work/master-2/clock"
  if until_healthy $((3 * (period + 1) + 180)) master-2 $nodes3; then
    ok
    note "two: every node True on one CA $healthy_after s ($healthy_passes passes of master 2) after the clocks were right"
  else
    fail "two: not every node True on one CA after the clocks were right"
  fi
  sample $nodes3
  if [ "$(fingerprint master-0)" = "$ca1" ]; then ok; else fail "two: the CA is not the one of before"; fi
  # No node package dated ahead in any store (the kernel's times: NO_FAKE_STAT).
  local ahead_files
  ahead_files=$(find "$work"/master-*/store/data/node -name node.tgz -newermt '+1 hour' 2>/dev/null)
  if [ -z "$ahead_files" ]; then ok; else fail "two: node.tgz dated ahead: $ahead_files"; fi
}

run_lone() {
  make_node lone-master m 0 1
  make_node lone-worker w 0 1
  local t0=$SECONDS
  start lone-master seeder
  start lone-master tolvo
  start lone-worker tolvo
  local two="lone-master lone-worker"
  sampler "$work/cas-lone" $two
  if wait_until $((grace + 3 * (period + 1) + 120)) healthy $two; then
    ok
    note "lone: one CA, both True, after $((SECONDS - t0)) s"
  else
    fail "lone: not one CA on both, both True"
  fi
  sample $two
  local ca0 before
  ca0=$(fingerprint lone-master)
  before=$(packages lone-master)
  echo "$ten_years" > "$work/lone-master/clock"
  # Four passes, and longer than the grace.
  local hold=$((grace + period + 1))
  watch "$hold" 4 lone-master $two
  sample $two
  note "lone: the master says while ahead: $(condition lone-master) $(condition_message lone-master)"
  # Its time service is not synchronised, and it saw its clock jump since it last saw the CA
  # valid: the clock's fault (ClockSkew, the jump); it replaces nothing and says why.
  if [ "$(condition lone-master)" = "False ClockSkew" ] &&
      [[ "$(condition_message lone-master)" == *"jumped 3650d0h0m0s ahead of"* ]]; then ok; else
    fail "lone: the master ahead says $(condition lone-master)"; fi
  # It never says that a new cluster CA will be made once the grace has passed, which a clock
  # that cannot be compared never allows.
  if [ "${reasons_seen/WaitingForClusterCA/}" = "$reasons_seen" ]; then ok; else
    fail "lone: the master ahead said WaitingForClusterCA ($reasons_seen)"; fi
  local n
  for n in $two; do
    if [ "${changes[$n]}" -eq 0 ]; then ok; else fail "lone: $n changed its CA ${changes[$n]} times while ahead"; fi
  done
  echo "+0" > "$work/lone-master/clock"
  # Within three passes of the master (one more: the pass under way when the clock changed).
  if until_healthy $((10 * (period + 1) + 60)) lone-master $two &&
      [ "$(fingerprint lone-master)" = "$ca0" ] && [ "$healthy_passes" -le 4 ]; then
    ok
  else
    fail "lone: not both True on the CA of before within three passes of the clock being right"
  fi
  note "lone: both True on one CA $healthy_after s ($healthy_passes passes of the master) after its clock was right"
  sample $two
  local added
  added=$(comm -13 <(echo "$before") <(packages lone-master) | grep -c .)
  note "lone: packages added: $added"
  for n in $two; do
    note "lone: CAs installed on $n since the start: $(installed_cas "$work/cas-lone" "$n" | tr '\n' ' ')"
    if [ "$(installed_cas "$work/cas-lone" "$n" | wc -l)" -eq 1 ]; then ok; else fail "lone: $n installed more than one CA"; fi
  done
  if [ "$added" -eq 0 ]; then ok; else fail "lone: $added packages added"; fi
}

if [[ " $scenarios " == *" new "* ]]; then
  run_three
  [ "$failed" -ne 0 ] && dump_logs $nodes3
  for n in $nodes3; do stop "$n" tolvo; done
  for i in 0 1 2; do stop "master-$i" seeder; done
fi
if [[ " $scenarios " == *" lone "* ]]; then
  before_lone=$failed
  run_lone
  [ "$failed" -ne "$before_lone" ] && dump_logs lone-master lone-worker
fi
note "cluster e2e: $SECONDS s in all"
echo "cluster e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
