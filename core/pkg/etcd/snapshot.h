// Whether a file is an etcd v3 snapshot that `etcdctl snapshot restore` will take, checked on
// the bytes as they stream past (the bytes checked are the bytes that get copied).
//
// A snapshot, as `etcdctl snapshot save` writes it: the bbolt database file (whole pages; the
// first page, or else the second, a meta page: magic 0xED0CDAED, version 2, the page size and
// an FNV-1a checksum of the meta fields), followed by the SHA-256 digest of the database (32
// bytes, so the size is 32 past a multiple of 512). The restore refuses a file whose digest
// is missing or differs; this check refuses the same files, and files whose first pages are
// not a database, before anything is scheduled.
//
//   etcd::SnapshotCheck check;
//   while (...) check.Update(chunk);
//   if (Error e = check.Finish()) ... e.Text() says what is wrong ...
//
// One object belongs to one thread; memory is bounded (the first 8 KiB and a 32-byte tail).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/digest/sha256.h"
#include "lib/errors/errors.h"

namespace tolvo::etcd {

// The head kept: the two meta pages of a database with the usual 4 KiB pages.
inline constexpr size_t kSnapshotHeadBytes = 8192;

class SnapshotCheck {
 public:
  void Update(std::string_view chunk);
  // No error for a snapshot; otherwise the reason, for example "the SHA-256 digest at its end
  // does not match its content (a truncated or damaged snapshot)".
  Error Finish();

 private:
  std::string head_;
  std::string tail_;  // the last (up to) 32 bytes seen, not yet hashed
  lib::digest::Sha256 hash_;
  uint64_t size_ = 0;
};

}  // namespace tolvo::etcd
