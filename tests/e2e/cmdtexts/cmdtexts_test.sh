#!/usr/bin/env bash
# What an operator reads from the built executable when a command cannot do its work: `setup`
# over a configuration that does not load (the command-line switches hold, one WARN that the
# built-in defaults are used), `setup` without modprobe (one ERROR line, then the call stack as
# source frames, the cause not repeated), `setup --bootstrap metal` (its flag error once), and
# the etcd commands given a file name as a positional argument (refused like an unknown flag).
# Runs inside `unshare --mount --net` with memory file systems over the fixed directories, a
# private copy of /etc and stand-ins for every program that would change the host.
set -u
tolvo=$1
. "$(dirname "$0")/../../../scripts/sandbox.sh"
sandbox_check || { echo "SKIP: $sandbox_why"; exit 77; }
sandbox_enter CMDTEXTS_INSIDE "$0" "$@"
sandbox_init cmdtexts-e2e
sandbox_private_etc
sandbox_tmpfs /opt /var/lib /var/log
sandbox_no_swap
sandbox_services
for prog in docker sysctl swapoff apt-key yum dnf zypper lspci apt-get timedatectl; do
  sandbox_standin "$prog" ""
done
sandbox_standin modprobe ""
export PATH="$work/bin:$PATH"

passed=0
failed=0
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
count() { grep -cF -- "$1" "$2"; }
no_address() { ! grep -qE '0x[0-9a-f]{4,}|\[0x' "$1"; }

# 1. A configuration with one garbled line: the switch given holds, no package manager runs.
printf 'cluster: {name: e2e}\nnode_group: master\ngarbage: [\n' > "$work/garbled.yaml"
: > "$work/calls.log"
"$tolvo" setup --config "$work/garbled.yaml" --skip-package-install > "$work/garbled.out" 2>&1
echo "status $?" >> "$work/garbled.out"
check "garbled: no package manager call" bash -c "! grep -qE '^(apt-get|yum|dnf|zypper) ' '$work/calls.log'"
check "garbled: the INFO line stays" grep -q "INFO: Error loading config: " "$work/garbled.out"
check "garbled: one WARN names the built-in defaults" test "$(count 'WARN: ' "$work/garbled.out" | head -1)" -ge 1 -a "$(grep -c 'built-in defaults' "$work/garbled.out")" -eq 1

# 2. A missing configuration: the same INFO line and the WARN.
"$tolvo" setup --config "$work/missing.yaml" --skip-package-install > "$work/missing.out" 2>&1
check "missing: the INFO line stays" grep -q "INFO: Error loading config: " "$work/missing.out"
check "missing: one WARN names the built-in defaults" test "$(grep -c 'WARN: .*built-in defaults' "$work/missing.out")" -eq 1

# 3. No modprobe on PATH: one ERROR line, the cause not after it, frames without addresses.
rm -f "$work/bin/modprobe"
printf 'cluster: {name: e2e}\nnode_group: master\n' > "$work/good.yaml"
PATH="$work/bin:/usr/bin:/bin" "$tolvo" setup --config "$work/good.yaml" --skip-package-install \
  > "$work/nomod.out" 2>&1
echo "status $?" >> "$work/nomod.out"
check "no modprobe: one ERROR line" test "$(grep -c 'ERROR: ' "$work/nomod.out")" -eq 1
check "no modprobe: the ERROR names the modules" grep -q "ERROR: Error loading modules: the kernel modules br_netfilter, rbd, overlay were not loaded: modprobe was not found; install it" "$work/nomod.out"
# The ERROR entry on one line, then the stack alone.
check "no modprobe: the ERROR entry is one line" bash -c 'grep -A1 "ERROR: " "$1" | tail -1 | grep -qx "call stack:"' _ "$work/nomod.out"
check "no modprobe: the call stack follows the ERROR entry" grep -q "^call stack:$" "$work/nomod.out"
after=$(sed -n '/^call stack:$/,$p' "$work/nomod.out")
check "no modprobe: the cause is not repeated after the ERROR entry" bash -c "! grep -qE 'command not found|exit status' <<< \"\$1\"" _ "$after"
check "no modprobe: the stack names where the error arose" grep -qE '^	.*core/pkg/node/system/kernel\.cpp:[0-9]+$' "$work/nomod.out"
check "no modprobe: a stack of source frames" grep -qE '^	.*\.(cpp|h):[0-9]+$' "$work/nomod.out"
check "no modprobe: no raw addresses" no_address "$work/nomod.out"
check "no modprobe: status 2" grep -qx "status 2" "$work/nomod.out"
sandbox_standin modprobe ""

# 4. An unknown bootstrap profile: its flag error once.
"$tolvo" setup --config "$work/good.yaml" --bootstrap metal > "$work/metal.out" 2>&1
check "bootstrap metal: the flag error once" test "$(grep -c "metal" "$work/metal.out")" -eq 1
check "bootstrap metal: no raw addresses" no_address "$work/metal.out"

# 5. The etcd commands: a positional file name is refused as an unknown flag is, naming --file.
"$tolvo" etcd restore --no-such-flag > "$work/unknown.out" 2>&1
unknown=$?
for sub in backup restore; do
  "$tolvo" etcd "$sub" /x.db > "$work/etcd-$sub.out" 2>&1
  got=$?
  check "etcd $sub FILE: status $unknown as an unknown flag" test "$got" -eq "$unknown"
  check "etcd $sub FILE: status 255" test "$got" -eq 255
  check "etcd $sub FILE: names --file (-f)" grep -qF -- "--file (-f)" "$work/etcd-$sub.out"
  "$tolvo" etcd "$sub" > "$work/etcd-$sub-none.out" 2>&1
  check "etcd $sub without a file: names --file (-f)" grep -qF -- "--file (-f)" "$work/etcd-$sub-none.out"
done

if [ "$failed" -ne 0 ]; then
  for f in garbled missing nomod metal etcd-restore etcd-backup-none; do
    echo "--- $f"; head -60 "$work/$f.out"
  done
  echo "--- calls"; head -40 "$work/calls.log"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
