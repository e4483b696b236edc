#!/usr/bin/env bash
# Time and peak memory of each hostile input, one process per case:
#   - the configuration cases of tests/e2e/validate/hostile_cases.sh through the built
#     `tolvo validate --config ... --print-config`, plus /dev/zero and /dev/urandom as --config
#     and a map of a million keys;
#   - secret archives that claim far more than they weigh, read as the secret pass reads them;
#   - hostile archives (sparse files in each form, gzip members split around 64 KiB, bytes
#     after the archive, type flags that are no regular file's) read as a secret package and as
#     an extension archive of `tolvo validate`;
#   - one batch of 2,000 store puts under `ulimit -n 64`.
# Prints one line per case: name, wall seconds, peak RSS in MiB, exit status, first line of
# what it printed on the error path.
#   bash bench/hostile/run.sh <build dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$build/tolvo"
helper="$build/bench/hostile_input"
# The configurations that load keep every host path in the work directory.
export TOLVO_TEST_CONFIG="$build/testing/nodeconfig/tolvo-test-config"
for b in "$bin" "$helper" "$TOLVO_TEST_CONFIG"; do
  [ -x "$b" ] || { echo "hostile: $b not built" >&2; exit 1; }
done
example="$root/examples/daemon.yaml"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-34s %8s %9s %6s  %s\n' case seconds "peak MiB" status result
measure() {  # name, command...
  local name=$1
  shift
  local status=0
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>/dev/null || status=$?
  read -r secs kib < <(tail -n1 "$work/time")
  local line
  line=$(grep -m1 -A1 '^Errors:' "$work/out" | tail -n1 || true)
  [ -n "$line" ] || line=$(head -n1 "$work/out")
  # The work directory's paths say nothing: the archive's errors are shown from their cause.
  line=$(sed -E 's/^Error loading templates from extension tarballs in "[^"]*": //; s/(Cannot process file|Extension archive) "[^"]*"/\1 x.tgz/' <<<"$line")
  printf '%-34s %8s %9s %6s  %s\n' "$name" "$secs" "$((kib / 1024))" "$status" "${line:0:150}"
}

. "$root/tests/e2e/validate/hostile_cases.sh"
for c in "${HOSTILE_CASES[@]}"; do
  mkdir -p "$work/$c"
  hostile_case "$c" "$work/$c" "$example"
  measure "$c" "$bin" validate --config "$CASE_CONFIG" --print-config
done
for dev in /dev/zero /dev/urandom; do
  measure "config $dev" "$bin" validate --config "$dev" --print-config
done
mkdir -p "$work/million"
"$TOLVO_TEST_CONFIG" "$work/million" "$work/million/base.yaml" <"$example"
{
  cat "$work/million/base.yaml"
  echo "big:"
  seq 1 1000000 | awk '{ printf "  key_%d: v%d\n", ($1 * 2654435761) % 4294967291, $1 }'
} >"$work/million/daemon.yaml"
measure "map of 1000000 keys" "$bin" validate --config "$work/million/daemon.yaml" --print-config

for c in secret-huge-entry secret-long-name secret-pax-record secret-many-entries; do
  "$helper" make "$c" "$work/$c.tgz"
  measure "$c ($(($(stat -c %s "$work/$c.tgz") / 1024)) KiB)" "$helper" read "$c" "$work/$c.tgz"
done

# Each hostile archive read twice: as a secret package (as the secret pass reads it) and as an
# extension archive of the built `tolvo validate`.
archives=()
for f in "$root"/testing/hostiletgz/archives/sparse-*.tgz "$root"/testing/hostiletgz/archives/{two-members,trailing-garbage,cut}.tgz; do
  archives+=("$f")
done
for c in members-split-at-65534 members-split-at-65535 members-split-at-65536 type-unknown-Z \
  type-contiguous-7 hard-link-to-no-name declared-1TiB; do
  "$helper" make "$c" "$work/$c.tgz"
  archives+=("$work/$c.tgz")
done
for f in "${archives[@]}"; do
  c=$(basename "$f" .tgz)
  measure "$c as secret ($(stat -c %s "$f") B)" "$helper" read "$c" "$f"
  mkdir -p "$work/ext-$c/extensions"
  "$TOLVO_TEST_CONFIG" "$work/ext-$c" "$work/ext-$c/daemon.yaml" <"$example"
  cp "$f" "$work/ext-$c/extensions/x.tgz"
  measure "$c as extension" "$bin" validate --config "$work/ext-$c/daemon.yaml"
done

measure "2000 puts, ulimit -n 64" bash -c "ulimit -n 64 && exec '$helper' puts 2000 '$work/store'"
