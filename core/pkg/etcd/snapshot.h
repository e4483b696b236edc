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
// It also refuses what the digest cannot tell: a database whose pages `etcdctl snapshot
// restore` (bbolt under it) cannot walk. The meta page bbolt would use (the valid one with the
// higher transaction id) must give a page size that is a power of two from 512 bytes to 64 KiB
// (and the one its meta pages lie at) and a page count that is exactly the pages the file
// holds. Then the tree is walked as the restore reads it, from the root bucket through every
// branch, leaf and bucket (paged or inline): each page inside the file, of its kind, with its
// own id, its overflow pages inside the file, reached once (no cycle, no page shared); each
// element and the key and value it points to inside its page, after the elements and after the
// key and value of the element before it (as bbolt lays a page out: no byte read twice); the
// keys of a page in strictly ascending order and within the range its parent's keys give it, so
// that a cursor's seek and next agree; the freelist (when kept) inside its page and naming only
// pages nothing else uses.
// In etcd's "key" bucket every key the restore reads is a revision (17 bytes or more) after
// which its chunked read moves on: the restore reads the keys in chunks and starts the next
// after the revision of the last, so a key whose successor revision sorts at or before it
// makes it read the same chunk forever. The values the restore decodes must decode as its
// protobuf decoder reads them: the KeyValue of each revision, the Lease of each lease, and the
// compaction revisions and consistent index of the "meta" bucket must be long enough. A
// restore of a file refused here panics, ends with a fatal error, reads past its map, or does
// not end; the check also refuses damage the restore would carry into the new member's data
// unseen (keys out of order, elements of no kind bbolt writes, a page whose id is another's).
//
//   etcd::SnapshotCheck check;
//   while (...) check.Update(chunk);
//   if (Error e = check.Finish(etcd::ReadFromFd(fd))) ... e.Text() says what is wrong ...
//
// Finish reads the database's pages back through the reader it is given, which must give the
// very bytes Update saw (the file the bytes were copied to). One object belongs to one thread.
// Memory is bounded by the file: the first two meta pages while streaming, then a bit per
// page, the pages of one node at a time, and the keys of the branch pages not yet walked (no
// more bytes than those pages hold). Time is in proportion to the file: each page is read once
// and each key compared a bounded number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/digest/sha256.h"
#include "lib/errors/errors.h"

namespace tolvo::etcd {

// The most of the head kept: a first page of the largest page size and the second meta page.
inline constexpr size_t kSnapshotHeadBytes = 64 * 1024 + 80;

// Reads n bytes at an offset of the file checked into out (exactly n, or an error).
using ReadAt = std::function<Error(uint64_t at, size_t n, std::string& out)>;
// Over an open file (pread), and over the bytes themselves.
ReadAt ReadFromFd(int fd);
ReadAt ReadFromBytes(std::string_view bytes);

class SnapshotCheck {
 public:
  void Update(std::string_view chunk);
  // No error for a snapshot; otherwise the reason, for example "the SHA-256 digest at its end
  // does not match its content (a truncated or damaged snapshot)". The pages are read back
  // through `read`.
  Error Finish(const ReadAt& read);

  // The fields of a meta page that say where the database's pages are.
  struct Meta {
    uint64_t page_size = 0;
    uint64_t root = 0;
    uint64_t freelist = 0;
    uint64_t pages = 0;
    uint64_t txid = 0;
  };

 private:
  void TakeHead(std::string_view chunk);
  void ChooseMeta();

  std::string head_;
  bool head_done_ = false;
  uint64_t head_page_size_ = 0;  // where the second meta page is looked for
  std::optional<Meta> meta_;
  std::string tail_;  // the last (up to) 32 bytes seen, not yet hashed
  lib::digest::Sha256 hash_;
  uint64_t size_ = 0;
};

}  // namespace tolvo::etcd
