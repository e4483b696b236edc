# The sandbox of the process-level runs (tests/e2e and `make run`): sourced, not run.
#
#   . scripts/sandbox.sh
#   sandbox_check || { echo "SKIP: $sandbox_why"; exit 77; }
#   sandbox_enter MY_INSIDE "$0" "$@"     # re-runs the script inside `unshare --mount --net`
#   sandbox_init my-run                    # $work: a memory file system, removed on exit
#   sandbox_private_etc                    # a private copy of /etc bound over the real one
#   sandbox_tmpfs /opt /var/lib ...        # memory file systems over fixed directories
#   sandbox_standin docker 'case "$1" in version) echo 24.0.5;; esac'
#   sandbox_passthrough findmnt mount      # recorded, then the real program runs
#   export PATH="$work/bin:$PATH"
#
# Everything the programs inside change is either in the private mount namespace (gone when its
# last process ends) or under $work; the network namespace has only its own loopback. Nothing of
# the host is written. Stand-ins append "name args" to $work/calls.log.
#
# sandbox_services installs a small service manager in place of systemctl: the units named in
# SANDBOX_RUN_UNITS run their unit file's ExecStart (the product's own rendered units) in the
# background, each in its own session with its output in $sandbox_logs/<unit>.log; every other
# unit only changes state. Only root can do any of this.

# Whether this host can build the sandbox; the reason in $sandbox_why when not.
sandbox_check() {
  sandbox_why=
  if [ "$(id -u)" -ne 0 ]; then
    sandbox_why="needs root (private mount and network namespaces, memory file systems over /etc, /opt, /var/lib...)"
    return 1
  fi
  if ! unshare --mount --net --propagation private true 2>/dev/null; then
    sandbox_why="unshare --mount --net fails here (no mount or network namespaces)"
    return 1
  fi
  return 0
}

# Re-runs "$@" (a script and its arguments) in new mount and network namespaces, once: the
# variable named by $1 is set to 1 inside.
sandbox_enter() {
  local flag=$1
  shift
  [ "${!flag:-}" = 1 ] && return 0
  exec env "$flag=1" unshare --mount --net --propagation private bash "$@"
}

# $work: a new directory under /tmp with a memory file system on it, unmounted and removed on
# exit after the functions in sandbox_on_exit ran (each stops what its caller started).
sandbox_on_exit=()
sandbox_init() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  mount -t tmpfs tmpfs "$work" || { echo "cannot mount tmpfs over $work"; exit 1; }
  trap sandbox_cleanup EXIT
  mkdir -p "$work/bin"
  ip link set lo up 2>/dev/null || true
}
sandbox_cleanup() {
  local f
  for f in "${sandbox_on_exit[@]}"; do "$f"; done
  umount -R "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}

# A private copy of /etc (the fstab empty, the product's files left out) bound over /etc: setup
# replaces the fstab by a rename, so the directory as a whole must be the copy.
sandbox_private_etc() {
  cp -a /etc "$work/etc-root" 2>/dev/null
  : > "$work/etc-root/fstab"
  rm -rf "$work/etc-root/tolvo" "$work/etc-root/kubernetes" "$work/etc-root/systemd/system/tolvo"* \
    "$work/etc-root/docker" "$work/etc-root/default/tolvo-docker"
  mount --bind "$work/etc-root" /etc || { echo "cannot bind a private /etc"; exit 1; }
}

# A memory file system over each directory (each must exist on the host).
sandbox_tmpfs() {
  local d
  for d in "$@"; do
    mount -t tmpfs tmpfs "$d" || { echo "cannot mount tmpfs over $d"; exit 1; }
  done
}

# /proc/swaps as a file with its header only: no swap in use.
sandbox_no_swap() {
  printf 'Filename\tType\tSize\tUsed\tPriority\n' > "$work/swaps"
  mount --bind "$work/swaps" /proc/swaps || { echo "cannot bind over /proc/swaps"; exit 1; }
}

# A stand-in program: records "name args", runs the body (bash, the arguments in "$@"), ends 0
# unless the body ends it otherwise.
sandbox_standin() {  # name, body
  printf '#!/bin/bash\necho "%s $*" >> %s/calls.log\n%s\nexit 0\n' "$1" "$work" "$2" > "$work/bin/$1"
  chmod +x "$work/bin/$1"
}

# Programs recorded and then run for real, inside the namespace.
sandbox_passthrough() {
  local prog real
  for prog in "$@"; do
    real=$(command -v "$prog") || { echo "SKIP: no $prog"; exit 77; }
    printf '#!/bin/bash\necho "%s $*" >> %s/calls.log\nexec %s "$@"\n' "$prog" "$work" "$real" > "$work/bin/$prog"
    chmod +x "$work/bin/$prog"
  done
}

# The service manager stand-in (see the header). State under $work/units: <unit>.running for a
# unit that runs, <unit>.pid for one whose program runs. "status -- -.mount" succeeds (a
# systemd host); "list-unit-files" lists docker and the units installed under /etc/systemd.
sandbox_services() {
  sandbox_logs=${sandbox_logs:-$work/logs}
  mkdir -p "$work/units" "$sandbox_logs"
  cat > "$work/bin/systemctl" <<SH
#!/bin/bash
echo "systemctl \$*" >> $work/calls.log
units=$work/units
unit=\${2%.service}
runs() { case " $SANDBOX_RUN_UNITS " in *" \$1 "*) return 0;; esac; return 1; }
# The unit's ExecStart as words (the rendered units quote each path as one word).
exec_start() {
  python3 -c 'import shlex, sys
for line in open(sys.argv[1]):
    if line.startswith("ExecStart="):
        print("\0".join(shlex.split(line[len("ExecStart="):])), end="")
        break' "/etc/systemd/system/\$1.service"
}
stop_unit() {
  local pid
  if [ -f "\$units/\$1.pid" ]; then
    pid=\$(cat "\$units/\$1.pid")
    kill -TERM -- "-\$pid" 2>/dev/null
    for _ in \$(seq 1 100); do kill -0 "\$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-\$pid" 2>/dev/null
    rm -f "\$units/\$1.pid"
  fi
  rm -f "\$units/\$1.running"
}
case "\$1" in
  status|is-active)
    [ "\$2" = -- ] && exit 0
    if [ -f "\$units/\$unit.pid" ] && ! kill -0 "\$(cat "\$units/\$unit.pid")" 2>/dev/null; then
      rm -f "\$units/\$unit.pid" "\$units/\$unit.running"
    fi
    [ -f "\$units/\$unit.running" ] || exit 3 ;;
  start|restart)
    [ "\$1" = restart ] && stop_unit "\$unit"
    [ -f "\$units/\$unit.running" ] && exit 0
    if runs "\$unit"; then
      mapfile -d '' -t argv < <(exec_start "\$unit")
      [ \${#argv[@]} -gt 0 ] || { echo "no ExecStart in /etc/systemd/system/\$unit.service" >&2; exit 1; }
      setsid "\${argv[@]}" </dev/null >> "$sandbox_logs/\$unit.log" 2>&1 &
      echo \$! > "\$units/\$unit.pid"
    fi
    touch "\$units/\$unit.running" ;;
  stop) stop_unit "\$unit" ;;
  list-unit-files)
    echo "docker.service enabled"
    for f in /etc/systemd/system/*.service; do [ -f "\$f" ] && echo "\${f##*/} enabled"; done ;;
esac
exit 0
SH
  chmod +x "$work/bin/systemctl"
}

# Stops every unit whose program the service manager stand-in started.
sandbox_stop_units() {
  local f
  for f in "$work"/units/*.pid; do
    [ -f "$f" ] && PATH="$work/bin:$PATH" systemctl stop "$(basename "$f" .pid)" >/dev/null 2>&1
  done
}
