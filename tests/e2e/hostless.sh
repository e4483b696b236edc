#!/usr/bin/env bash
# hostless.sh COMMAND...: runs a process-level test with the host's /etc and /var/lib out of its
# reach. In a private mount namespace read-only empty memory file systems lie over both (but for
# the links of /etc/alternatives, through which programs such as awk are found), so a test (or
# the program it runs) that reads or writes a host path there fails instead of touching the
# host. OpenSSL's configuration, which the host keeps under /etc, is replaced by a minimal one
# of the test's own. Without root or mount namespaces the command runs as it is,
# after a note on standard output. The command's status is the status.
set -u
if [ "${TOLVO_HOSTLESS:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec env TOLVO_HOSTLESS=1 unshare --mount --propagation private bash "$0" "$@"
  fi
  echo "NOTE: no private mount namespace: the test runs beside the host's /etc and /var/lib"
  exec "$@"
fi
own=$(mktemp -d /tmp/hostless-XXXXXX) || exit 1
# Only what this script made goes: never a recursive removal near a mount of host files.
trap 'rm -f "$own/openssl.cnf"; rmdir "$own/alternatives" "$own" 2>/dev/null' EXIT
printf '[req]\ndistinguished_name = dn\n[dn]\n' >"$own/openssl.cnf"
fail() { echo "hostless: $*"; exit 1; }
# The distribution finds some programs (awk, for one) through /etc/alternatives: that directory
# of links alone stays visible, read-only.
mkdir "$own/alternatives" && mount --bind /etc/alternatives "$own/alternatives" ||
  fail "cannot keep /etc/alternatives"
mount -t tmpfs -o mode=0755 tmpfs /etc && mkdir /etc/alternatives &&
  mount --bind "$own/alternatives" /etc/alternatives && umount "$own/alternatives" &&
  mount -o remount,bind,ro /etc/alternatives && mount -o remount,ro /etc || fail "cannot hide /etc"
mount -t tmpfs -o ro,mode=0755 tmpfs /var/lib || fail "cannot hide /var/lib"
OPENSSL_CONF=$own/openssl.cnf "$@"
