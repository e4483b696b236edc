# Sourced by the protocol benchmarks (run.sh, half_handshakes.sh).

# CPU ticks (user + system) of the processes given, summed; CLK_TCK of them make a second.
ticks() {
  local total=0 p
  for p in "$@"; do
    set -- $(sed 's/^.*) //' "/proc/$p/stat")
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
