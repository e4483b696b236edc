#!/usr/bin/env bash
# Whole-process start-up: `tolvo version` and `tolvo validate --config examples/daemon.yaml`
# beside `kubectl version --client` (the baseline `tolvo version` is judged against) and
# /bin/true (fork and exec alone). The commands run interleaved, one of each per round in a
# rotating order, so that a busy moment of the machine falls on all of them alike; the median
# wall time of each is printed in microseconds, with the ratio of `tolvo version` to kubectl.
#   bash bench/startup/run.sh <build dir> [rounds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-100}
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$build/tolvo"
[ -x "$bin" ] || { echo "startup: $bin not built" >&2; exit 1; }
kubectl=$(command -v kubectl || true)
config="$root/examples/daemon.yaml"

names=(true version validate)
cmds=("/bin/true" "$bin version" "$bin validate --config $config")
if [ -n "$kubectl" ]; then
  names+=(kubectl)
  cmds+=("$kubectl version --client")
fi
n=${#names[@]}
for ((c = 0; c < n; c++)); do ${cmds[c]} >/dev/null 2>&1 || { echo "startup: ${cmds[c]} failed" >&2; exit 1; }; done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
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

median_us() { sort -n "$tmp/$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
declare -A med
for name in "${names[@]}"; do med[$name]=$(median_us "$name"); done
printf 'startup: median of %d interleaved rounds\n' "$rounds"
printf 'startup: /bin/true                  %7d us (fork and exec alone)\n' "${med[true]}"
printf 'startup: tolvo version              %7d us\n' "${med[version]}"
printf 'startup: tolvo validate --config    %7d us (goal: under 20000 us)\n' "${med[validate]}"
if [ -n "$kubectl" ]; then
  printf 'startup: kubectl version --client   %7d us (baseline)\n' "${med[kubectl]}"
  awk -v a="${med[version]}" -v b="${med[kubectl]}" \
    'BEGIN { printf "startup: tolvo version / kubectl    %7.2f x (goal: at most 0.20)\n", a / b }'
else
  echo "startup: kubectl not installed; no baseline ratio"
fi
