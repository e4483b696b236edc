#!/usr/bin/env bash
# Stand-in for the container engine's client in the etcd tests. Appends its arguments (one per
# line, then an empty line) to $DOCKER_LOG, accepts only the run that the etcd commands make
#   run --rm --volume HOST:CONT[:OPTS]... --network host -e NAME=VALUE... IMAGE etcdctl ARGS...
# and runs that etcdctl here: the container's environment, with every container path (in the
# variables and the arguments) mapped back to the host through the volume bindings, and the
# endpoint of the test's etcd ($ETCD_ENDPOINT), which the container would reach on the host
# network at etcdctl's default address.
set -u
printf '%s\n' "$@" "" >>"$DOCKER_LOG"
fail() { echo "docker stand-in: $*" >&2; exit 2; }
[ "${1:-}" = run ] || fail "unexpected command: $*"
shift
[ "${1:-}" = --rm ] || fail "the container is not removed after it exits"
shift
vols=()
while [ "${1:-}" = --volume ]; do vols+=("$2"); shift 2; done
[ "${1:-}" = --network ] && [ "${2:-}" = host ] || fail "not on the host network"
shift 2
envs=()
while [ "${1:-}" = -e ]; do envs+=("$2"); shift 2; done
[ "${1:-}" = "$EXPECT_IMAGE" ] || fail "image ${1:-} instead of $EXPECT_IMAGE"
shift
[ "${1:-}" = etcdctl ] || fail "the container does not run etcdctl"
shift

to_host() {
  local p=$1 v host rest cont
  for v in "${vols[@]}"; do
    host=${v%%:*}
    rest=${v#*:}
    cont=${rest%%:*}
    if [ "$p" = "$cont" ] || [ "${p#"$cont"/}" != "$p" ]; then
      printf '%s' "$host${p#"$cont"}"
      return
    fi
  done
  printf '%s' "$p"
}
args=()
for a in "$@"; do args+=("$(to_host "$a")"); done
mapped=()
for e in "${envs[@]}"; do mapped+=("${e%%=*}=$(to_host "${e#*=}")"); done
exec env "${mapped[@]}" ETCDCTL_ENDPOINTS="$ETCD_ENDPOINT" etcdctl "${args[@]}"
