#!/usr/bin/env bash
# `tolvo validate --config-check-runtime` of values that other programs read, run in a network
# namespace of its own that holds only loopback (so address discovery and name look-ups see no
# host network): a kubelet switch that a template makes non-UTF-8, one holding a NUL by an escape
# or by a template, one of 140,000 bytes; a master address holding a line end and a server line,
# or a blank and a word, or a hexadecimal IPv4 form; an etcd address holding a comma and another
# member; "tolvo:" given twice, also in another case; values the agent adds to the kubelet's
# command line (a label with a comma, a taint with a blank, a node group with a comma, a label
# that is not UTF-8); seventeen API server switches of 120,000 bytes, each within the bound of one
# string but together beyond what one exec takes (the stack limit set to 8 MiB, where an exec
# takes 2 MiB of strings), and eighteen under an unlimited stack (the component's exec is what
# counts); a taint list with an empty item; a cluster DNS address that is a list, a name or
# holds a line end; the API server's certificate without its key. Each ends with status 2 and
# names its key under "Errors:", and the last line is the verdict. An ordinary switch and
# ordinary addresses (IPv4, IPv6, names, absolute names with their final dot) still validate,
# and so do sixteen such switches, empty maps, and an AWS file off the instance (its
# initialiser reported apart as not run). Skips (77) without root or network namespaces.
set -u
tolvo=$1
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
  echo "SKIP: no network namespace"
  exit 77
fi
work=$(mktemp -d /tmp/handed-on-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# body NAME YAML...: a worker configuration with the extra YAML lines, written for the case.
body() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  {
    printf 'cluster: {name: demo}\nnode_group: workers\ntolvo_cloud_provider: {type: bare}\n'
    printf 'secret_provider: {type: dir}\n'
    printf '%s\n' "$@"
  } | "$TOLVO_TEST_CONFIG" "$work/$name" "$work/$name/daemon.yaml"
}

# check NAME STATUS KEY [MODES]: validate in a namespace of loopback only, with
# --config-check-runtime (MODES "runtime", the default), without it ("plain") or both ("both");
# with STATUS 2 the text after "Errors:" must name the key. The last line is the verdict: the
# number of errors, and for plain validate that --config-check-runtime adds the node's own
# checks. STACK (default 8192) is the stack limit the check runs under, in KiB or "unlimited".
check() {
  local name=$1 want=$2 key=$3 modes=${4:-runtime} out=$work/$1/out status mode verdict
  local -a flags
  for mode in plain runtime; do
    [ "$modes" = both ] || [ "$modes" = "$mode" ] || continue
    flags=()
    [ "$mode" = runtime ] && flags=(--config-check-runtime)
    (
      ulimit -s "${STACK:-8192}" || exit 99
      exec unshare --net "$tolvo" validate --config "$work/$name/daemon.yaml" "${flags[@]}"
    ) >"$out" 2>/dev/null
    status=$?
    verdict=$(tail -n 1 "$out")
    if [ "$status" -ne "$want" ]; then
      failed=$((failed + 1))
      echo "FAIL $name ($mode): status $status (want $want)"
      tail -c 2000 "$out"
    elif [ "$want" -eq 2 ] && ! sed -n '/^Errors:$/,$p' "$out" | grep -qF -- "$key"; then
      failed=$((failed + 1))
      echo "FAIL $name ($mode): no error names $key"
      tail -c 2000 "$out"
    elif { [ "$want" -eq 0 ] && [[ $verdict != "# Result: valid. Checks run: "* ]]; } ||
      { [ "$want" -eq 2 ] && ! [[ $verdict =~ ^#\ Result:\ [1-9][0-9]*\ errors?\. ]]; } ||
      { [ "$mode" = plain ] && [[ $verdict != *"which --config-check-runtime adds."* ]]; } ||
      { [ "$mode" = runtime ] && [[ $verdict == *"--config-check-runtime"* ]]; }; then
      failed=$((failed + 1))
      echo "FAIL $name ($mode): the last line is no verdict of this run: $verdict"
    else
      passed=$((passed + 1))
    fi
  done
}

static='master_addresses: {static: [10.0.0.10]}'

body ordinary "$static" \
  "tolvo: {kubelet_flag: {extra: '--node-labels=tier=web,zone=a'}}" \
  "master_addresses: {static: [10.0.0.10, 'fd00::10', api.example.com]}"
check ordinary 0 "" both

# The kubelet parses every item of its taints: an empty one (a trailing comma) fails its start.
body taint-trailing-comma "$static" \
  "tolvo: {kubelet_flag: {taints: '--register-with-taints=a=b:NoSchedule,'}}"
check taint-trailing-comma 2 '"tolvo.kubelet_flag.taints" cannot be passed to the kubelet' both

# The cluster DNS address goes unquoted into the DNS add-on's Service and, with node-local DNS
# (the default), into the node-local Corefile: a list, a name or a line end is refused.
for dns in "10.0.0.1,10.0.0.2" "dns.example.com" '10.0.0.1\n  forward . 203.0.113.9'; do
  body "dns-$(printf '%s' "$dns" | tr -c 'a-z0-9' _)" "$static" \
    "cluster: {name: demo, network: {dnsip: \"$dns\"}}"
  check "dns-$(printf '%s' "$dns" | tr -c 'a-z0-9' _)" 2 '"cluster.network.dnsip" cannot be passed' both
done
body dns-ipv6 "$static" "cluster: {name: demo, network: {dnsip: 'fd00::10'}}"
check dns-ipv6 0 "" both

# Map keys left empty are empty maps, not values of another kind.
body empty-maps "$static" "labels:" "taints:"
check empty-maps 0 "" both

# The API server's serving certificate without its key (or the reverse): both keys named.
body cert-without-key "$static" "extras: {kubernetes: {api_server: {cert: CERT}}}"
check cert-without-key 2 '"extras.kubernetes.api_server.cert" is set but "extras.kubernetes.api_server.key" is not' both
body key-without-cert "$static" "extras: {kubernetes: {api_server: {key: KEY}}}"
check key-without-cert 2 '"extras.kubernetes.api_server.key" is set but "extras.kubernetes.api_server.cert" is not' both

# An AWS file checked off the instance (no metadata service in this namespace): the provider's
# initialiser is reported apart as not run, and the file's own checks go on.
body aws-off-instance "$static" "tolvo_cloud_provider: {type: aws}" \
  "tolvo: {kubelet_flag: {taints: '--register-with-taints=,a=b:NoSchedule'}}"
check aws-off-instance 2 '"tolvo.kubelet_flag.taints" cannot be passed to the kubelet' both
if sed -n '/^# Not run:$/,$p' "$work/aws-off-instance/out" |
  grep -qF "The cloud provider's initialiser (\"aws\") reads the platform's instance metadata" &&
  tail -n 1 "$work/aws-off-instance/out" | grep -qF "Not run: the cloud provider's initialiser (off the instance)"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL aws-off-instance: the initialiser is not reported as not run"
  tail -c 2000 "$work/aws-off-instance/out"
fi
body aws-valid "$static" "tolvo_cloud_provider: {type: aws}"
check aws-valid 0 "" both

body template-not-utf8 "$static" "tolvo: {kubelet_flag: {extra: '{{ \"--node-labels=a=\\xff\" }}'}}"
check template-not-utf8 2 'tolvo.kubelet_flag.extra'

body escape-nul "$static" 'tolvo: {kubelet_flag: {extra: "--node-labels=a=\0b"}}'
check escape-nul 2 'tolvo.kubelet_flag.extra'

body template-nul "$static" "tolvo: {kubelet_flag: {extra: '{{ \"--node-labels=a=\\x00b\" }}'}}"
check template-nul 2 'tolvo.kubelet_flag.extra'

body long-switch "$static" \
  "tolvo: {kubelet_flag: {extra: '--node-labels=a=$(head -c $((140000 - 16)) /dev/zero | tr '\0' b)'}}"
check long-switch 2 'tolvo.kubelet_flag.extra'

body server-line 'master_addresses: {static: ["10.0.0.1 check port 443\n  server evil 203.0.113.9"]}'
check server-line 2 'master_addresses.static'

body blank-word "master_addresses: {static: ['10.0.0.1 backup']}"
check blank-word 2 'master_addresses.static'

body etcd-member "$static" \
  "etcd_addresses_initial: ['', 'etcd-b.example.com:2380,etcd9=https://203.0.113.9']"
check etcd-member 2 'etcd_addresses_initial'

body etcd-group "$static" "etcd_addresses: {a: ['10.0.0.1,https://203.0.113.9']}"
check etcd-group 2 'etcd_addresses.a'

body absolute-names "master_addresses: {static: [api.example.com.]}" \
  "etcd_addresses: {a: [etcd-1.example.com.]}" "master_addresses_all: [api.example.com.]"
check absolute-names 0 ""

body hex-ipv4 'master_addresses: {static: ["0x7f000001"]}'
check hex-ipv4 2 'master_addresses.static'

body label-comma "$static" "labels: {tier: 'tier=web,dedicated=payments'}"
check label-comma 2 'labels.tier'

body taint-blank "$static" "taints: {gpu: 'gpu=yes please:NoSchedule'}"
check taint-blank 2 'taints.gpu'

body group-comma "$static" "node_group: 'workers,dedicated=payments'"
check group-comma 2 '"node_group"'

body label-not-utf8 "$static" "labels: {tier: '{{ \"tier=caf\\xe9\" }}'}"
check label-not-utf8 2 'labels.tier'

body switch-label-blank "$static" "tolvo: {kubelet_flag: {extra: '--node-labels=tier=web,zone=a b'}}"
check switch-label-blank 2 'tolvo.kubelet_flag.extra'

# apiserver switches: NAME COUNT, each switch 120,000 bytes long.
switches() {
  local i value
  value=$(head -c 119980 /dev/zero | tr '\0' a)
  printf 'tolvo:\n  kube_api_server_flag:\n'
  for ((i = 0; i < $1; i++)); do
    printf "    big_%02d: '--big-%02d=%s'\n" "$i" "$i" "$value"
  done
}
body many-switches "$static" "$(switches 17)"
check many-switches 2 'tolvo.kube_api_server_flag'
body fewer-switches "$static" "$(switches 16)"
check fewer-switches 0 ""
# The bound is the component's (the default 8 MiB stack), not the checking shell's: under an
# unlimited stack, whose exec takes three times as much, eighteen are refused as well.
if (ulimit -s unlimited) 2>/dev/null; then
  body more-switches "$static" "$(switches 18)"
  STACK=unlimited check more-switches 2 'tolvo.kube_api_server_flag' both
  STACK=unlimited check many-switches 2 'tolvo.kube_api_server_flag' both
  STACK=unlimited check fewer-switches 0 "" both
else
  echo "NOTE: no unlimited stack here: the cases under it are left out"
fi

# The second "tolvo:" goes after the written file, as an operator's careless edit would add it.
body twice "$static"
printf 'tolvo:\n  features: {dns_resolution: off}\n' >>"$work/twice/daemon.yaml"
line=$(grep -c '' "$work/twice/daemon.yaml")
check twice 2 "line $((line - 1)): key \"tolvo\" is given more than once"

# The same key in another case is the same key given twice; both lines are named.
body case "$static"
first=$(grep -n '^tolvo:' "$work/case/daemon.yaml" | head -n1 | cut -d: -f1)
printf 'Tolvo:\n  features: {dns_resolution: off}\n' >>"$work/case/daemon.yaml"
line=$(grep -c '' "$work/case/daemon.yaml")
check case 2 "line $((line - 1)): key \"Tolvo\" is given more than once in its mapping (first as \"tolvo\" on line $first)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
