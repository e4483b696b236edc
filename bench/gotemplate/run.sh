#!/usr/bin/env bash
# Times parse and render of the 1,000-line template with our engine and, when Go is installed,
# with Go's text/template, checks that both render the same text, and prints the ratios
# (Go time / our time: above 1 means we are faster).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/bench_gotemplate"
[ -x "$bin" ] || { echo "gotemplate: $bin not built"; exit 0; }
ours=$("$bin" --benchmark_filter='BM_(Parse|Render)$' --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_Parse"/{p=$4} /^"BM_Render"/{r=$4} END{printf "%.0f %.0f\n", p, r}')
read -r our_parse our_render <<<"$ours"
echo "gotemplate (ours): parse ${our_parse} ns, render ${our_render} ns"
if ! command -v go >/dev/null 2>&1; then
  echo "gotemplate: go not installed, no baseline"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/gobench.go" "$work/main.go"
printf 'module gobench\n\ngo 1.19\n' >"$work/go.mod"
(cd "$work" && GOFLAGS=-mod=mod go build -o gobench . )
"$work/gobench" "$here" -render >"$work/go.out"
"$bin" --render >"$work/ours.out"
if cmp -s "$work/go.out" "$work/ours.out"; then
  echo "gotemplate: output identical to Go's ($(wc -c <"$work/ours.out") bytes)"
else
  echo "gotemplate: OUTPUT DIFFERS from Go's"
  diff "$work/go.out" "$work/ours.out" | head -20
fi
read -r go_parse go_render <<<"$("$work/gobench" "$here")"
echo "gotemplate (Go text/template): parse ${go_parse} ns, render ${go_render} ns"
awk -v gp="$go_parse" -v gr="$go_render" -v op="$our_parse" -v or="$our_render" \
  'BEGIN{printf "gotemplate ratio Go/ours: parse %.2fx, render %.2fx\n", gp/op, gr/or}'
