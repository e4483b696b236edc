#!/usr/bin/env bash
# What a clean build costs: configures a fresh build directory, builds every target with the
# compiler cache off, and prints the wall, user and system time and the peak memory of the whole
# build (/usr/bin/time), the size of the build directory, and the ten slowest units from Ninja's
# log (each unit's wall time; on a machine with a free core per job that is its CPU time).
#   bash bench/build/report.sh [build dir (build-report)] [jobs (nproc)] [target (all)]
#   make build-report
# The directory is removed first: everything in it is built again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build-report}
jobs=${2:-$(nproc)}
target=${3:-all}
command -v /usr/bin/time >/dev/null || { echo "build-report: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

rm -rf "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
export CCACHE_DISABLE=1
/usr/bin/time -f '%e %U %S %M' -o "$dir/time.txt" cmake --build "$dir" -j "$jobs" --target "$target" >"$dir/build.log" 2>&1 ||
  { tail -n 30 "$dir/build.log" >&2; exit 1; }

read -r wall user sys peak <"$dir/time.txt"
units=$(grep -vc '^#' "$dir/.ninja_log")
size=$(du -sh "$dir" | cut -f1)
awk -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" -v n="$units" -v z="$size" -v j="$jobs" 'BEGIN {
  printf "build: %d steps with %d jobs in %.0f s wall; CPU %.1f min (user %.0f s + system %.0f s); peak %.0f MB; directory %s\n",
    n, j, w, (u + s) / 60, u, s, p / 1024, z
}'
echo "the ten slowest steps (s):"
grep -v '^#' "$dir/.ninja_log" | awk -F'\t' '{ printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' | sort -rn | head -n 10
