#!/usr/bin/env bash
# `tolvo validate`, with and without --config-check-runtime, of values by which the node picks an
# implementation or that it hands on unchecked, and of cloud initialisers that fail. Each file
# below is one the node cannot run: status 2, and an error under "Errors:" that names the key.
# - a vSphere file without node_group; a vCloud Director (a stand-in on loopback) that refuses
#   the credentials with 401;
# - a secret store type no store has; a port beyond 65535; a port the kubelet's health server
#   listens on; an address range of 33 bits; a worker whose master group is empty; time servers
#   that are no host names; a relative store directory; a loop period of 0 s;
# - a kubelet switch whose label list ends in an item of blanks; a label in the kubernetes.io
#   namespace that the kubelet refuses, as a switch and as a "labels" entry;
# - masters that cannot elect a cluster CA (auto-discovery off, one endpoint without an
#   ordinal): refused by validate, while the agent's own load only warns of it.
# And files that pass (status 0, "# Result: valid." last): "ntp_servers:" left empty, which
# keeps its default list; masters whose endpoints have no ordinals with auto-discovery on (they
# reach each other at the addresses of their discovery records); files of platform types
# checked off the platform, whose initialisers are listed as not run. Last, --print-config of
# a valid file is YAML that loads and equals the configuration printed.
#
# Everything runs in a network namespace of its own with loopback only (the metadata service
# and the platforms' addresses answer nothing there). Skips (77) without root or namespaces.
set -u
tolvo=$1
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
if [ -z "${NODE_VALUES_IN_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
    echo "SKIP: no network namespace"
    exit 77
  fi
  NODE_VALUES_IN_NETNS=1 exec unshare --net bash "$0" "$@"
fi
ip link set lo up || exit 1
work=$(mktemp -d /tmp/node-values-e2e-XXXXXX)
stand_in=
trap '[ -n "$stand_in" ] && kill "$stand_in" 2>/dev/null; rm -rf "$work"' EXIT
passed=0
failed=0

# A vCloud Director that refuses every request with 401, as it refuses a sign-in with wrong
# credentials; it answers at most 200 requests and ends after 300 s by itself.
python3 - "$work/port" <<'PY' &
import http.server, socketserver, sys, threading
class Refuse(http.server.BaseHTTPRequestHandler):
    def refuse(self):
        body = (b'<?xml version="1.0" encoding="UTF-8"?><Error xmlns="http://www.vmware.com/vcloud/v1.5" '
                b'majorErrorCode="401" message="Unauthorized: bad credentials" minorErrorCode="UNAUTHORIZED"/>')
        self.send_response(401)
        self.send_header("Content-Type", "application/vnd.vmware.vcloud.error+xml;version=31.0")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = refuse
    def log_message(self, *args):
        pass
server = socketserver.TCPServer(("127.0.0.1", 0), Refuse)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
threading.Timer(300, lambda: os._exit(0)).start()
for _ in range(200):
    server.handle_request()
os._exit(0)
PY
stand_in=$!
# Until it wrote its port or ended; bounded only so that a stand-in that hangs fails the run.
for _ in $(seq 1 3000); do
  [ -s "$work/port" ] || ! kill -0 "$stand_in" 2>/dev/null && break
  sleep 0.02
done
[ -s "$work/port" ] || { echo "FAIL: the vCloud Director stand-in did not start"; exit 1; }
vcd_port=$(cat "$work/port")

# body NAME [--keep KEY]... -- YAML...: a configuration of the YAML lines alone.
body() {
  local name=$1
  shift
  local -a keep=()
  while [ "$1" != -- ]; do keep+=("$1" "$2"); shift 2; done
  shift
  mkdir -p "$work/$name"
  printf '%s\n' "$@" | "$TOLVO_TEST_CONFIG" "$work/$name" "$work/$name/daemon.yaml" "${keep[@]}"
}
worker=(
  'cluster: {name: demo}'
  'node_group: workers'
  'tolvo_cloud_provider: {type: bare}'
  'secret_provider: {type: dir}'
  'master_addresses: {static: [10.0.0.10]}'
)
# A master of three serving the store itself, its own address given.
master=(
  'cluster: {name: demo}'
  'is_master: true'
  'node_group: master'
  'master_number: 3'
  'node_ordinal: 0'
  'node_address: 10.0.0.10'
  'master_addresses: {static: [10.0.0.10, 10.0.0.11, 10.0.0.12]}'
)

# check NAME STATUS TEXT: validate in both modes; status 2 wants TEXT in an error, status 0
# wants the verdict "valid" and TEXT (when given) anywhere in the output.
check() {
  local name=$1 want=$2 text=$3 out=$work/$1/out status mode verdict
  local -a flags
  for mode in plain runtime; do
    flags=()
    [ "$mode" = runtime ] && flags=(--config-check-runtime)
    "$tolvo" validate --config "$work/$name/daemon.yaml" "${flags[@]}" >"$out" 2>"$out.err"
    status=$?
    verdict=$(tail -n 1 "$out")
    if [ "$status" -ne "$want" ]; then
      failed=$((failed + 1))
      echo "FAIL $name ($mode): status $status (want $want)"
      tail -c 3000 "$out"
    elif [ "$want" -eq 2 ] && ! sed -n '/^Errors:$/,$p' "$out" | grep -qF -- "$text"; then
      failed=$((failed + 1))
      echo "FAIL $name ($mode): no error holds: $text"
      tail -c 3000 "$out"
    elif [ "$want" -eq 0 ] && { [[ $verdict != "# Result: valid. Checks run: "* ]] ||
      { [ -n "$text" ] && ! grep -qF -- "$text" "$out"; }; }; then
      failed=$((failed + 1))
      echo "FAIL $name ($mode): not valid, or the output lacks: $text"
      tail -c 3000 "$out"
    elif [ "$want" -eq 2 ] && ! [[ $verdict =~ ^#\ Result:\ [1-9][0-9]*\ errors?\. ]]; then
      failed=$((failed + 1))
      echo "FAIL $name ($mode): the last line is no verdict: $verdict"
    else
      passed=$((passed + 1))
    fi
  done
}

body vsphere-no-group -- 'cluster: {name: demo}' 'tolvo_cloud_provider: {type: vsphere}' \
  'secret_provider: {type: dir}' 'node_address: 10.0.0.5' 'master_addresses: {static: [10.0.0.10]}'
check vsphere-no-group 2 "node_group must be specified, when tolvo_cloud_provider.type is 'vsphere'"

body vcd-401 -- "${worker[@]}" 'node_address: 10.0.0.5' \
  "tolvo_cloud_provider: {type: vcd, vcd: {api_url: 'http://127.0.0.1:$vcd_port/api', username: u, password: wrong, org: acme, vdc: vdc1}}"
check vcd-401 2 'Configuration of "tolvo_cloud_provider.vcd" is refused by the cloud provider'"'"'s initialiser'
grep -qF "401" "$work/vcd-401/out" || { failed=$((failed + 1)); echo "FAIL vcd-401: the refusal is not quoted"; }

# The same vCloud Director file with nothing listening at its address: not run, status 0.
body vcd-unreachable -- "${worker[@]}" 'node_address: 10.0.0.5' \
  "tolvo_cloud_provider: {type: vcd, vcd: {api_url: 'http://127.0.0.1:9/api', username: u, password: p, org: acme, vdc: vdc1}}"
check vcd-unreachable 0 '# The cloud provider'"'"'s initialiser ("vcd") reads the platform'

body store-s4 -- "${worker[@]}" 'secret_provider: {type: s4}'
check store-s4 2 '"secret_provider.type" holds "s4", which is no secret store type'

body port-70000 -- "${worker[@]}" 'cluster: {name: demo, network: {apiserversecureport: 70000}}'
check port-70000 2 '"cluster.network.apiserversecureport" holds the port 70000'

body port-kubelet-health -- "${worker[@]}" 'http_server: {read_only_port: 10248}'
check port-kubelet-health 2 '"http_server.read_only_port" holds the port 10248, on which the kubelet (health) listens'

body cidr-33 -- "${worker[@]}" "cluster: {name: demo, network: {podcidr: 100.96.0.0/33}}"
check cidr-33 2 '"cluster.network.podcidr" holds "100.96.0.0/33", which is no address range'

body masters-empty -- 'cluster: {name: demo}' 'node_group: workers' 'tolvo_cloud_provider: {type: bare}' \
  'secret_provider: {type: dir}' 'master_addresses: {static: []}'
check masters-empty 2 '"master_addresses" gives a worker no master address'

body ntp-names -- "${worker[@]}" 'ntp_servers: ["bad host!", ""]'
check ntp-names 2 '"ntp_servers" holds "bad host!", which is neither a host name nor an IP address'
grep -qF '"ntp_servers" holds "", which' "$work/ntp-names/out" ||
  { failed=$((failed + 1)); echo "FAIL ntp-names: the empty name is not refused"; }

body store-relative --keep secret_provider.dir.path -- "${worker[@]}" \
  'secret_provider: {type: dir, dir: {path: relative/secret}}'
check store-relative 2 'Path defined by the configuration key "secret_provider.dir.path" is not absolute: "relative/secret"'

body period-zero -- "${worker[@]}" "node_monitor_period: '0s'"
check period-zero 2 '"node_monitor_period" must hold a period above zero, not "0s"'

body labels-blank-item -- "${worker[@]}" "tolvo: {kubelet_flag: {extra: '--node-labels=a=b, '}}"
check labels-blank-item 2 '"tolvo.kubelet_flag.extra" cannot be passed to the kubelet: " " is no label'

body label-role-switch -- "${worker[@]}" "tolvo: {kubelet_flag: {extra: '--node-labels=node-role.kubernetes.io/worker='}}"
check label-role-switch 2 '"tolvo.kubelet_flag.extra" cannot be passed to the kubelet: "node-role.kubernetes.io/worker" is a label in the kubernetes.io or k8s.io namespace'

body label-role-entry -- "${worker[@]}" "labels: {role: 'node-role.kubernetes.io/worker='}"
check label-role-entry 2 '"labels.role" cannot be passed to the kubelet'

body ntp-empty -- "${worker[@]}" 'ntp_servers:'
check ntp-empty 0 ""

# An AWS file off the instance: its initialiser is not run, and the file is valid.
body aws-off-instance -- "${worker[@]}" 'tolvo_cloud_provider: {type: aws}'
check aws-off-instance 0 '# The cloud provider'"'"'s initialiser ("aws") reads the platform'"'"'s instance metadata'

# Masters that cannot elect a cluster CA: validate refuses the file; the node's load (the same
# load validate runs) only warns of it, naming the key.
body election-off -- "${master[@]}" "tolvo: {features: {master_autodiscovery: 'false'}}" \
  'secret_provider: {type: tolvoagent, tolvoagent: {endpoints: {lb: {static_address: 10.0.0.99}}}}'
check election-off 2 'secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2'
if grep -q 'WARN.*secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2' \
  "$work/election-off/out.err"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAIL election-off: the load does not warn"; cat "$work/election-off/out.err"
fi
# With auto-discovery on, endpoints without ordinals elect through the discovery records'
# addresses, which they relay: accepted.
body election-discovery -- "${master[@]}" \
  'secret_provider: {type: tolvoagent, tolvoagent: {endpoints: {lb: {static_address: 10.0.0.99}}}}'
check election-discovery 0 ""

# --print-config of a valid file is YAML (the verdict and the not-run lines are comments) that
# loads and equals the configuration printed: the same file printed twice gives the same tree.
out=$work/aws-off-instance/print
"$tolvo" validate --config "$work/aws-off-instance/daemon.yaml" --print-config >"$out" 2>/dev/null
if python3 - "$out" <<'PY'
import sys, yaml
text = open(sys.argv[1]).read()
doc = yaml.safe_load(text)
body = "".join(l for l in text.splitlines(True) if not l.startswith("#"))
assert isinstance(doc, dict) and doc == yaml.safe_load(body), "the comments change the document"
assert doc["cluster"]["name"] == "demo" and doc["tolvo_cloud_provider"]["type"] == "aws"
assert text.splitlines()[-1].startswith("# Result: valid."), text.splitlines()[-1]
PY
then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAIL print-config: the output is no YAML of the configuration"; tail -c 2000 "$out"
fi
# Loaded back as the node's own file, the printed configuration prints the same again.
cp "$out" "$work/aws-off-instance/printed.yaml"
"$tolvo" validate --config "$work/aws-off-instance/printed.yaml" --print-config >"$out.again" 2>/dev/null
if python3 - "$out" "$out.again" <<'PY'
import sys, yaml
a, b = (yaml.safe_load(open(p)) for p in sys.argv[1:3])
assert a == b, [k for k in a if a.get(k) != b.get(k)]
PY
then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAIL print-config reload: another configuration came back"
  diff "$out" "$out.again" | head -20
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
