#!/usr/bin/env bash
# Writes the archives of testing/hostiletgz/archives/ with GNU tar: the forms a hostile or merely
# unusual secret package or extension archive may take. They are the fuzz seeds of the archive
# targets and the fixtures of the hostile-archive tests, kept in the tree so that both stay the
# same whatever tar is installed; run this again only to change them.
#   bash testing/hostiletgz/make-archives.sh [output dir]
set -euo pipefail
out=$(mkdir -p "${1:-$(dirname "$0")/archives}" && cd "${1:-$(dirname "$0")/archives}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Fixed owners and times, so that the bytes depend on nothing but the tar version.
t() { tar --owner=0 --group=0 --numeric-owner --mtime=@0 --sort=name "$@"; }
z() { gzip -n -9; }

printf 'CERT\n' >ca.crt
printf 'KEY\n' >kubelet.key
mkdir -p templates/manifests
printf 'kind: Pod\n' >templates/manifests/extra.manifest
printf 'from_extension: yes\n' >templates/default.yaml

# Plain forms.
t --format=ustar -cf - ./ca.crt ./kubelet.key | z >"$out/ustar.tgz"
t --format=gnu -cf - ./ca.crt templates | z >"$out/gnu-directories.tgz"
long=./$(printf 'd%.0s' {1..120})/ca.crt
mkdir -p "$(dirname "$long")" && cp ca.crt "$long"
t --format=gnu -cf - "$long" | z >"$out/gnu-long-name.tgz"
t --format=pax -cf - "$long" | z >"$out/pax-long-name.tgz"
ln -s ca.crt link.crt && ln ca.crt hard.crt
t --format=gnu -cf - ./ca.crt ./hard.crt ./link.crt | z >"$out/links.tgz"
mkfifo fifo
t --format=ustar -cf - ./fifo ./ca.crt | z >"$out/fifo.tgz"

# Sparse files: one byte set in 1 TiB (and, for the old GNU form, more regions than the header
# holds, so that extension headers follow it).
truncate -s 1T big.crt && printf 'x' | dd of=big.crt bs=1 seek=$((1 << 30)) conv=notrunc status=none
t --format=gnu --sparse -cf - ./big.crt | z >"$out/sparse-gnu.tgz"
truncate -s 1T regions.crt
for i in 1 2 3 4 5 6; do printf 'x' | dd of=regions.crt bs=1 seek=$((i << 30)) conv=notrunc status=none; done
t --format=oldgnu --sparse -cf - ./regions.crt | z >"$out/sparse-oldgnu.tgz"
t --format=pax --sparse --sparse-version=0.0 -cf - ./big.crt | z >"$out/sparse-pax-0.0.tgz"
t --format=pax --sparse --sparse-version=0.1 -cf - ./big.crt | z >"$out/sparse-pax-0.1.tgz"
t --format=pax --sparse --sparse-version=1.0 -cf - ./big.crt | z >"$out/sparse-pax-1.0.tgz"

# The gzip layer: two members (as `cat a.gz b.gz` makes), bytes after the archive, a cut stream.
t --format=ustar -cf - ./ca.crt | head -c 1024 | z >"$work/first.gz"
t --format=ustar -cf - ./kubelet.key | z >"$work/second.gz"
cat "$work/first.gz" "$work/second.gz" >"$out/two-members.tgz"
{ cat "$out/ustar.tgz"; printf 'trailing bytes, not gzip\n'; } >"$out/trailing-garbage.tgz"
head -c $(($(stat -c %s "$out/ustar.tgz") / 2)) "$out/ustar.tgz" >"$out/cut.tgz"
