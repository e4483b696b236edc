#!/usr/bin/env bash
# What a clean build costs: configures a fresh build directory, builds every target with the
# compiler cache off, and prints the wall, user and system time and the peak memory of the whole
# build (/usr/bin/time), the size of the build directory, and the ten slowest units from Ninja's
# log (each unit's wall time; on a machine with a free core per job that is its CPU time).
#   bash bench/build/report.sh [--costs] [build dir (build-report)] [jobs (nproc)] [target (all)]
#   make build-report
# --costs builds every unit alone (no unity groups) and writes each one's time to
# cmake/unit-costs.txt, the table the unity build packs its groups from; run it on an otherwise
# idle machine with a job a core.
# The directory is removed first: everything in it is built again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
costs=0
if [ "${1:-}" = --costs ]; then costs=1; shift; fi
dir=${1:-$root/build-report}
jobs=${2:-$(nproc)}
target=${3:-all}
command -v /usr/bin/time >/dev/null || { echo "build-report: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

rm -rf "$dir"
unity=ON
[ "$costs" = 1 ] && unity=OFF
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_UNITY=$unity >/dev/null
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
grep -v '^#' "$dir/.ninja_log" | awk -F'\t' '{ printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' | sort -rn | sed -n '1,10p'  # reads all: no broken pipe under pipefail

if [ "$costs" = 1 ]; then
  python3 - "$root" "$dir" <<'PY'
import json, os, sys
root, build = sys.argv[1], sys.argv[2]
source_of = {}
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    out = e.get("output") or e["command"].split(" -o ")[1].split()[0]
    source_of[out] = os.path.relpath(e["file"], root)
cost = {}
for line in open(os.path.join(build, ".ninja_log")):
    if line.startswith("#"):
        continue
    start, end, _, out, _ = line.rstrip("\n").split("\t")
    src = source_of.get(out)
    if src and not src.startswith(".."):
        cost[src] = max(cost.get(src, 0.0), (int(end) - int(start)) / 1000)
with open(os.path.join(root, "cmake", "unit-costs.txt"), "w") as f:
    f.write("# Seconds each unit takes to compile alone (RelWithDebInfo, g++ 12, one job a core), from\n")
    f.write("# `bash bench/build/report.sh --costs`: the unity build packs its groups from these.\n")
    for src in sorted(cost):
        f.write("%s %.1f\n" % (src, cost[src]))
print("wrote cmake/unit-costs.txt (%d units)" % len(cost))
PY
fi
