#!/usr/bin/env bash
# Whole-process start-up of the executable: `tolvo version` run N times (default 200) from
# bash, the mean wall time per start printed in microseconds, and as a ratio against the
# start-up of /bin/true measured the same way (the cost of fork and exec alone).
#   bash bench/startup/run.sh <build dir> [runs]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-200}
bin="$build/tolvo"
[ -x "$bin" ] || { echo "startup: $bin not built" >&2; exit 1; }
"$bin" version >/dev/null

# Mean microseconds per run of the given command.
mean_us() {
  local start end i
  start=$EPOCHREALTIME
  for ((i = 0; i < runs; i++)); do
    "$@" >/dev/null
  done
  end=$EPOCHREALTIME
  # EPOCHREALTIME is seconds with six decimals; drop the point to get microseconds.
  echo $(( (${end/./} - ${start/./}) / runs ))
}

base=$(mean_us /bin/true)
tolvo=$(mean_us "$bin" version)
ratio=$(awk -v a="$tolvo" -v b="$base" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
printf 'startup: tolvo version  %6d us per start (%d runs)\n' "$tolvo" "$runs"
printf 'startup: /bin/true      %6d us per start (baseline)\n' "$base"
printf 'startup: ratio          %6s x baseline\n' "$ratio"
