#!/usr/bin/env bash
# Runs the built executable's `validate` on configuration files in a temporary directory and
# checks the status and the texts it prints. The configurations that load are written by
# tolvo-test-config, so the node identifier that validate keeps lands in the test's directory.
set -u
tolvo=$1
example=$2
: "${TOLVO_TEST_CONFIG:?the test configuration tool (tolvo-test-config)}"
work=$(mktemp -d /tmp/validate-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() {  # name, wanted status, text the output must hold, command...
  local name=$1 want=$2 text=$3
  shift 3
  local out status
  out=$("$@" 2>/dev/null)
  status=$?
  if [ "$status" -eq "$want" ] && grep -qF -- "$text" <<<"$out"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: status $status (want $want), output lacks: $text"
    head -c 2000 <<<"$out"
  fi
}

mkdir -p "$work/example"
"$TOLVO_TEST_CONFIG" "$work/example" "$work/example/daemon.yaml" <"$example" || exit 1
check example 0 "name: demo" "$tolvo" validate --config "$work/example/daemon.yaml" --config-check-runtime --print-config
check example-identifier 0 "-" cat "$work/example/var/lib/tolvo/tolvo-node-identifier"

mkdir -p "$work/secret"
"$TOLVO_TEST_CONFIG" "$work/secret" "$work/secret/daemon.yaml" <<'YAML' || exit 1
cluster: {name: demo}
secret_provider: {type: tolvoagent, tolvoagent: {secret_access_key: do-not-print, access_key_id: AK}}
YAML
check masked 0 "secret_access_key: '******'" "$tolvo" validate --config "$work/secret/daemon.yaml" --print-config
if "$tolvo" validate --config "$work/secret/daemon.yaml" --print-config 2>&1 | grep -q do-not-print; then
  failed=$((failed + 1)); echo "FAIL masked: the secret was printed"
else
  passed=$((passed + 1))
fi

mkdir -p "$work/malformed"
printf 'cluster: [name\n' > "$work/malformed/daemon.yaml"
check malformed 2 "Errors:" "$tolvo" validate --config "$work/malformed/daemon.yaml"
check malformed-text 2 "$work/malformed/daemon.yaml: yaml: line" "$tolvo" validate --config "$work/malformed/daemon.yaml"
# The last line is the verdict; a load that stopped early says that the later checks did not run.
last=$("$tolvo" validate --config "$work/malformed/daemon.yaml" 2>/dev/null | tail -n 1)
if [ "$last" = "# Result: 1 error. The load stopped at its first error, before the checks of the values; --config-check-runtime adds the node's own settings." ]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAIL malformed-verdict: $last"
fi

# An entry named above the archive's top is cleaned into the overlay: nothing is written outside.
mkdir -p "$work/archive/extensions"
"$TOLVO_TEST_CONFIG" "$work/archive" "$work/archive/daemon.yaml" <"$example" || exit 1
python3 - "$work/archive/extensions/up.tar.gz" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    data = b"x"
    info = tarfile.TarInfo("../../escape.yaml")
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))
PY
check archive 0 "name: demo" "$tolvo" validate --config "$work/archive/daemon.yaml" --print-config
[ -e "$work/escape.yaml" ] && { failed=$((failed + 1)); echo "FAIL archive: an entry was written outside"; }

# Hostile inputs: each ends at once with its error (or reads as documented).
. "$(dirname "$0")/hostile_cases.sh"
for c in "${HOSTILE_CASES[@]}"; do
  mkdir -p "$work/hostile-$c"
  hostile_case "$c" "$work/hostile-$c" "$example" || { failed=$((failed + 1)); continue; }
  check "$c" "$CASE_STATUS" "$CASE_TEXT" "$tolvo" validate --config "$CASE_CONFIG" --print-config
done
# The aliased scalar costs what its text does: refused within a second of processor time more
# than the example's validation takes (the process's own start: a tenth of a second, over a
# second in a sanitizer build) and 256 MiB (the expansion it asks for is 3 GB).
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%U %S %M' -o "$work/example.time" "$tolvo" validate \
    --config "$work/example/daemon.yaml" --print-config >/dev/null 2>&1
  /usr/bin/time -f '%U %S %M' -o "$work/aliased.time" "$tolvo" validate \
    --config "$work/hostile-aliased-scalar/daemon.yaml" --print-config >/dev/null 2>&1
  # (a status other than 0 puts a line of its own before the figures)
  read -r base_user base_sys _ < <(tail -n1 "$work/example.time")
  read -r user sys kib < <(tail -n1 "$work/aliased.time")
  if awk -v u="$user" -v s="$sys" -v bu="$base_user" -v bs="$base_sys" -v k="$kib" \
    'BEGIN { exit !(u + s < bu + bs + 1 && k < 262144) }'; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL aliased-scalar: ${user}s + ${sys}s of processor time" \
      "(the example: ${base_user}s + ${base_sys}s), $kib KiB"
  fi
fi

mkdir -p "$work/badvalue"
{ cat "$example"; printf 'tolvo:\n  fixed:\n    log_dir: relative/logs\n'; } |
  "$TOLVO_TEST_CONFIG" "$work/badvalue" "$work/badvalue/daemon.yaml" --keep tolvo.fixed.log_dir || exit 1
check bad-value 2 'is not absolute: "relative/logs"' "$tolvo" validate --config "$work/badvalue/daemon.yaml"

# Masters that each serve their own store elect the cluster CA by asking each other's stores: a
# configuration in which they cannot be asked (a load balancer's endpoint only, auto-discovery
# off) is refused, naming the key.
mkdir -p "$work/unreachable"
"$TOLVO_TEST_CONFIG" "$work/unreachable" "$work/unreachable/daemon.yaml" <<'YAML' || exit 1
cluster: {name: demo}
is_master: true
node_group: master
master_number: 3
node_ordinal: 0
tolvo: {features: {master_autodiscovery: 'false'}}
secret_provider: {type: tolvoagent, tolvoagent: {endpoints: {lb: {static_address: 10.0.0.99}}}}
YAML
check unreachable 2 "secret_provider.tolvoagent.endpoints: no endpoint has the ordinal of master 1, 2" \
  "$tolvo" validate --config "$work/unreachable/daemon.yaml"

# Values of another kind than the default's, which the node would drop: each is an error that
# names the key and the file, and the status is 2. The node's own load only warns (the agent
# goes on without them), naming the file too.
mkdir -p "$work/kinds"
{ cat "$example"; printf 'is_master: "true"\nmaster_number: three\nnode_monitor_period: 30\n'; } |
  "$TOLVO_TEST_CONFIG" "$work/kinds" "$work/kinds/daemon.yaml" || exit 1
for kinds in "is_master:a boolean is wanted, not a text" "master_number:an integer is wanted, not a text" \
  "node_monitor_period:a text is wanted, not an integer"; do
  key=${kinds%%:*}
  check "kind-$key" 2 "Configuration value of \"$key\" in \"$work/kinds/daemon.yaml\" ignored: its kind differs from the value already present (${kinds#*:})" \
    "$tolvo" validate --config "$work/kinds/daemon.yaml"
done
warned=$("$tolvo" validate --config "$work/kinds/daemon.yaml" 2>&1 >/dev/null |
  grep -c "WARN: Configuration value of \"[a-z_]*\" in \"$work/kinds/daemon.yaml\" ignored")
if [ "$warned" -eq 3 ]; then passed=$((passed + 1)); else
  failed=$((failed + 1)); echo "FAIL kinds: $warned warnings naming the file, want 3"; fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
