#!/bin/bash
# Mounts a disk, formatting it first only when it carries no file system.
#
# Usage: safe-format-and-mount.sh [-f fsck_cmd] [-m mkfs_cmd] [-o mount_opts] [-h] DEVICE MOUNT_POINT
#
# A disk that looks formatted but does not mount is never formatted again: the script gives up
# with the mount's status instead. Only a disk that is provably blank is formatted: the disks
# this is run on are new cloud volumes, which read as zeros, so a disk whose first MiB or whose
# ext2/3/4 backup superblock places hold anything but zeros (a file system whose first
# superblock is damaged, which blkid no longer recognises, but which e2fsck -b can restore) is
# left as it is, and so is a disk that cannot be read to tell.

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

# What was found on the disk, set by the checks below.
FOUND=

function disk_looks_unformatted() {
  local signature
  signature=$(blkid "${DISK}" 2>/dev/null)
  if [[ $? == 0 ]]; then
    FOUND="a signature blkid recognises: ${signature}"
    return 1
  fi

  local file_type
  file_type=$(file --special-files "${DISK}" 2>/dev/null)
  case ${file_type} in
    *filesystem*|*"file system"*)
      FOUND="a file system: ${file_type}"
      return 1;;
  esac

  return 0
}

# The places where an ext2/3/4 file system keeps the copies of its superblock, one
# "block block_size byte_offset" per line, for blocks of 1, 2 and 4 KiB, as far as the disk
# ($1 bytes) reaches: group g begins at block g * 8 * block_size (plus the boot block with
# 1 KiB blocks: block 8193 holds the first copy there, block 32768 with 4 KiB blocks), and with
# sparse_super group 1 and the groups that are powers of 3, 5 and 7 hold a copy.
function backup_superblock_places() {
  local bytes=$1 size per_group first base group block
  for size in 1024 2048 4096; do
    per_group=$((8 * size))
    first=$((size == 1024 ? 1 : 0))
    for base in 1 3 5 7; do
      for ((group = base; ; group *= base)); do
        block=$((group * per_group + first))
        ((block * size + size <= bytes)) || break
        echo "${block} ${size} $((block * size))"
        ((base > 1)) || break
      done
    done
  done
}

# Whether the disk's `length` bytes at `offset` all read as zeros. Status 0: they do; 1: some
# byte does not (FOUND names the first); 2: they could not be read (FOUND says why).
function zeros_at() {
  local offset=$1 length=$2 out
  out=$(cmp -n "${length}" -i "${offset}:0" "${DISK}" /dev/zero 2>&1)
  case $? in
    0) return 0;;
    1)
      if [[ ${out} =~ differ:\ (char|byte)\ ([0-9]+) ]]; then
        FOUND="data at byte $((offset + BASH_REMATCH[2] - 1))"
        return 1
      fi;;
  esac
  FOUND="${length} bytes at byte ${offset} cannot be read: ${out}"
  return 2
}

# Whether the disk is provably blank: every byte of its first MiB and of every place where an
# ext2/3/4 file system of 1, 2 or 4 KiB blocks keeps a copy of its superblock reads as zero.
# Status 0: blank; 1: it holds something (FOUND names it); 2: it cannot be read to tell (FOUND
# says why).
function disk_is_blank() {
  local bytes status block size offset first_data=
  if [[ -b ${DISK} ]]; then
    bytes=$(blockdev --getsize64 "${DISK}" 2>&1)
  else
    bytes=$(stat -L -c %s "${DISK}" 2>&1)
  fi
  if [[ ! ${bytes} =~ ^[0-9]+$ ]]; then
    FOUND="its size cannot be read: ${bytes}"
    return 2
  fi
  # A copy of a superblock is named as one where dumpe2fs reads it so; otherwise the first
  # place that holds data is named.
  while read -r block size offset; do
    zeros_at "${offset}" "${size}"
    status=$?
    ((status == 0)) && continue
    ((status == 2)) && return 2
    # dumpe2fs prints the superblock it read, and may then fail on what the damage took from
    # the rest (the journal's inode): what it printed counts, not its status.
    if dumpe2fs -h -o "superblock=${block}" -o "blocksize=${size}" "${DISK}" 2>/dev/null |
        grep -q '^Filesystem magic number: *0xEF53'; then
      FOUND="a copy of an ext2/3/4 superblock at block ${block} of ${size} bytes (dumpe2fs reads it; e2fsck -b ${block} -B ${size} ${DISK} can repair the file system from it)"
      return 1
    fi
    [[ -n ${first_data} ]] || first_data="${FOUND}, where an ext2/3/4 file system of ${size}-byte blocks keeps a copy of its superblock (block ${block})"
  done < <(backup_superblock_places "${bytes}")
  if [[ -n ${first_data} ]]; then
    FOUND=${first_data}
    return 1
  fi
  local head=$((bytes < 1048576 ? bytes : 1048576))
  zeros_at 0 "${head}"
  status=$?
  ((status == 1)) && FOUND="${FOUND} in its first MiB"
  return ${status}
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

  # A disk with a file system on it is never formatted, nor one that is not provably blank.
  if ! disk_looks_unformatted; then
    log error "Disk ${DISK} holds ${FOUND}."
    log error "Disk ${DISK} looks formatted but won't mount.  Giving up."
    exit ${mount_retcode}
  fi
  disk_is_blank
  case $? in
    0) ;;
    1)
      log error "Disk ${DISK} holds ${FOUND}; a new disk reads as zeros there."
      log error "Disk ${DISK} looks formatted but won't mount.  Giving up."
      exit ${mount_retcode};;
    *)
      log error "Disk ${DISK} cannot be proven blank: ${FOUND}."
      log error "Disk ${DISK} looks formatted but won't mount.  Giving up."
      exit ${mount_retcode};;
  esac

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
