#!/bin/bash
# Mounts a disk, formatting it first only when it carries no file system.
#
# Usage: safe-format-and-mount.sh [-f fsck_cmd] [-m mkfs_cmd] [-o mount_opts] [-h] DEVICE MOUNT_POINT
#
# A disk that looks formatted but does not mount is never formatted again: the script gives up
# with the mount's status instead.

FSCK=fsck.ext4
MOUNT_OPTIONS="discard,defaults"
MKFS="mkfs.ext4 -E lazy_itable_init=0,lazy_journal_init=0 -F"
if [ -e /etc/redhat-release ]; then
  if grep -q '6\..' /etc/redhat-release; then
    # The mkfs of release 6 has no lazy_journal_init.
    MKFS="mkfs.ext4 -E lazy_itable_init=0 -F"
  elif grep -q '7\..' /etc/redhat-release; then
    FSCK=fsck.xfs
    MKFS=mkfs.xfs
  fi
fi

LOGTAG=safe_format_and_mount
LOGFACILITY=user

function log() {
  local severity=$1; shift;
  logger -t "${LOGTAG}" -p "${LOGFACILITY}.${severity}" -- "$*" 2>/dev/null || true
  echo "${LOGTAG}: $*" >&2
}

function log_command() {
  local log_file
  log_file=$(mktemp)
  local retcode
  log info "Running: $*"
  "$@" > "${log_file}" 2>&1
  retcode=$?
  # At most the last 1000 lines of the output go to the log.
  tail -n 1000 "${log_file}" | logger -t "${LOGTAG}" -p "${LOGFACILITY}.info" 2>/dev/null || true
  tail -n 1000 "${log_file}" >&2
  rm -f "${log_file}"
  return ${retcode}
}

function help() {
  echo "Usage: $0 [-f fsck_cmd] [-m mkfs_cmd] [-o mount_opts] [-h] DEVICE MOUNT_POINT" >&2
}

while getopts ":hf:o:m:" opt; do
  case $opt in
    h) help; exit 0;;
    f) FSCK=$OPTARG;;
    o) MOUNT_OPTIONS=$OPTARG;;
    m) MKFS=$OPTARG;;
    \?) log error "Invalid option: -${OPTARG}"; exit 1;;
    :) log error "Option -${OPTARG} requires an argument."; exit 1;;
  esac
done

shift $(($OPTIND - 1))
readonly DISK=$1
readonly MOUNTPOINT=$2

if [[ -z ${DISK} || -z ${MOUNTPOINT} ]]; then
  help
  exit 0
fi

# The commands are word-split on purpose: "-m 'mkfs.ext4 -F'" names a program and its options.
read -r -a FSCK_CMD <<< "${FSCK}"
read -r -a MKFS_CMD <<< "${MKFS}"

function disk_looks_unformatted() {
  blkid "${DISK}" > /dev/null 2>&1
  if [[ $? == 0 ]]; then
    return 1
  fi

  local file_type
  file_type=$(file --special-files "${DISK}" 2>/dev/null)
  case ${file_type} in
    *filesystem*|*"file system"*)
      return 1;;
  esac

  return 0
}

function format() {
  local mkfs_retcode
  log_command "${MKFS_CMD[@]}" "${DISK}"
  mkfs_retcode=$?
  if [[ ${mkfs_retcode} != 0 ]]; then
    log error "Format of ${DISK} failed."
  fi
}

function try_mount() {
  local mount_retcode
  log_command mount -o "${MOUNT_OPTIONS}" "${DISK}" "${MOUNTPOINT}"
  mount_retcode=$?
  if [[ ${mount_retcode} == 0 ]]; then
    return 0
  fi

  # A disk with a file system on it is never formatted.
  if ! disk_looks_unformatted; then
    log error "Disk ${DISK} looks formatted but won't mount.  Giving up."
    exit ${mount_retcode}
  fi

  format

  log_command mount -o "${MOUNT_OPTIONS}" "${DISK}" "${MOUNTPOINT}"
  mount_retcode=$?
  if [[ ${mount_retcode} == 0 ]]; then
    return 0
  fi

  log error "Tried everything we could, but could not mount ${DISK}."
  exit ${mount_retcode}
}

log_command "${FSCK_CMD[@]}" -a "${DISK}"
fsck_retcode=$?
if [[ ${fsck_retcode} -ge 8 ]]; then
  log error "Fsck could not correct errors on ${DISK}"
elif [[ ${fsck_retcode} -gt 0 ]]; then
  log warning "Fsck corrected errors on ${DISK}"
fi

try_mount
exit 0
