#!/usr/bin/env bash
# Whole-process start-up: `tolvo version` and `tolvo validate --config examples/daemon.yaml`
# beside `kubectl version --client` (the baseline `tolvo version` is judged against) and
# /bin/true (fork and exec alone). The commands run interleaved, one of each per round in a
# rotating order, so that a busy moment of the machine falls on all of them alike; the median
# and the 90th percentile of each one's wall time are printed in microseconds, with the ratio of
# the medians of `tolvo version` and kubectl. When valgrind is installed, the instructions each
# tolvo command runs (callgrind, one run each; a figure that does not depend on the machine's
# load) follow; STARTUP_CALLGRIND=0 leaves them out.
#   bash bench/startup/run.sh <build dir> [rounds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-100}
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$build/tolvo"
[ -x "$bin" ] || { echo "startup: $bin not built" >&2; exit 1; }
kubectl=$(command -v kubectl || true)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# validate creates the node identifier file when it is missing: the example's configuration with
# every fixed path moved into the temporary directory, so the host's /var/lib is never written.
config="$tmp/daemon.yaml"
{
  cat "$root/examples/daemon.yaml"
  printf 'tolvo:\n  fixed:\n'
  for k in tolvo_config_dir tolvo_dir cluster_config_dir safe_config_dir var_lib_dir log_dir; do
    printf '    %s: %s\n' "$k" "$tmp/root/$k"
  done
} >"$config"

names=(true version validate)
cmds=("/bin/true" "$bin version" "$bin validate --config $config")
if [ -n "$kubectl" ]; then
  names+=(kubectl)
  cmds+=("$kubectl version --client")
fi
n=${#names[@]}
for ((c = 0; c < n; c++)); do ${cmds[c]} >/dev/null 2>&1 || { echo "startup: ${cmds[c]} failed" >&2; exit 1; }; done

for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < n; k++)); do
    c=$(( (r + k) % n ))
    start=$EPOCHREALTIME
    ${cmds[c]} >/dev/null 2>&1
    end=$EPOCHREALTIME
    # EPOCHREALTIME is seconds with six decimals; drop the point to get microseconds.
    echo $(( ${end/./} - ${start/./} )) >>"$tmp/${names[c]}"
  done
done

# The value at the given percentile (nearest rank) of a command's times.
percentile_us() {
  sort -n "$tmp/$1" | awk -v p="$2" '{ v[NR] = $1 } END { r = int((p * NR + 99) / 100); if (r < 1) r = 1; print v[r] }'
}
median_us() { sort -n "$tmp/$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
declare -A med p90
for name in "${names[@]}"; do
  med[$name]=$(median_us "$name")
  p90[$name]=$(percentile_us "$name" 90)
done
printf 'startup: %d interleaved rounds; median and 90th percentile of the wall time\n' "$rounds"
line() { printf 'startup: %-32s %7d us  p90 %7d us%s\n' "$1" "${med[$2]}" "${p90[$2]}" "$3"; }
line "/bin/true" true "  (fork and exec alone)"
line "tolvo version" version ""
line "tolvo validate --config" validate "  (goal: median under 20000 us)"
if [ -n "$kubectl" ]; then
  line "kubectl version --client" kubectl "  (baseline)"
  awk -v a="${med[version]}" -v b="${med[kubectl]}" \
    'BEGIN { printf "startup: %-32s %7.2f x (medians; goal: at most 0.20)\n", "tolvo version / kubectl", a / b }'
else
  echo "startup: kubectl not installed; no baseline ratio"
fi

if [ "${STARTUP_CALLGRIND:-1}" != 0 ] && command -v valgrind >/dev/null; then
  for c in 1 2; do
    out="$tmp/callgrind.${names[c]}"
    valgrind --tool=callgrind --callgrind-out-file="$out" ${cmds[c]} >/dev/null 2>"$tmp/valgrind.log" || true
    ir=$(awk '/^summary:/ { print $2 }' "$out" 2>/dev/null || true)
    if [ -n "$ir" ]; then printf 'startup: %-32s %11d instructions (callgrind)\n' "tolvo ${names[c]}" "$ir"; fi
  done
fi
