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
// It also refuses what the digest cannot tell: a database whose pages are not there. The meta
// page bbolt would use (the valid one with the higher transaction id) must give a page size
// that is a power of two from 512 bytes to 64 KiB (and the one its meta pages lie at), a page
// count that is exactly the pages the file holds, and a root page (and a freelist page, unless
// it keeps none) inside the file whose header has that page's id and kind, with its overflow
// pages inside the file too. A restore of such a file fails at once, or reads pages far past
// the end and grows without bound.
//
//   etcd::SnapshotCheck check;
//   while (...) check.Update(chunk);
//   if (Error e = check.Finish()) ... e.Text() says what is wrong ...
//
// One object belongs to one thread; memory is bounded (the first two meta pages, at most
// kSnapshotHeadBytes, two page headers and a 32-byte tail).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/digest/sha256.h"
#include "lib/errors/errors.h"

namespace tolvo::etcd {

// The most of the head kept: a first page of the largest page size and the second meta page.
inline constexpr size_t kSnapshotHeadBytes = 64 * 1024 + 80;

class SnapshotCheck {
 public:
  void Update(std::string_view chunk);
  // No error for a snapshot; otherwise the reason, for example "the SHA-256 digest at its end
  // does not match its content (a truncated or damaged snapshot)".
  Error Finish();

  // The fields of a meta page that say where the database's pages are.
  struct Meta {
    uint64_t page_size = 0;
    uint64_t root = 0;
    uint64_t freelist = 0;
    uint64_t pages = 0;
    uint64_t txid = 0;
  };

 private:
  // The header of a page at an offset, gathered as the bytes stream past.
  struct Cut {
    uint64_t at = 0;
    std::string bytes;
    void Take(uint64_t chunk_at, std::string_view chunk);
  };
  void TakeHead(std::string_view chunk);
  void ChooseMeta();

  std::string head_;
  bool head_done_ = false;
  uint64_t head_page_size_ = 0;  // where the second meta page is looked for
  std::optional<Meta> meta_;
  std::vector<Cut> cuts_;
  std::string tail_;  // the last (up to) 32 bytes seen, not yet hashed
  lib::digest::Sha256 hash_;
  uint64_t size_ = 0;
};

}  // namespace tolvo::etcd
