#include "core/pkg/etcd/snapshot.h"

#include <algorithm>
#include <cstring>

#include "lib/gofmt/gofmt.h"

namespace tolvo::etcd {
namespace {

constexpr size_t kDigestBytes = 32;
constexpr uint64_t kDigestAlign = 512;
constexpr uint32_t kBoltMagic = 0xED0CDAED;
constexpr uint32_t kBoltVersion = 2;
constexpr size_t kPageHeaderBytes = 16;
// The meta fields: magic, version, page size, flags (4 bytes each), root bucket (its page id
// and sequence, 8 each), freelist, page count and transaction id (8 each), then the checksum
// of all before it.
constexpr size_t kMetaSummedBytes = 56;
constexpr size_t kMetaBytes = kMetaSummedBytes + 8;
constexpr size_t kDefaultPageSize = 4096;
constexpr uint64_t kMinPageSize = 512;
constexpr uint64_t kMaxPageSize = 64 * 1024;
// The freelist field of a database that keeps no freelist page (etcd's own setting).
constexpr uint64_t kNoFreelist = UINT64_MAX;
// Page header flags.
constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kFreelistPage = 0x10;

static_assert(kSnapshotHeadBytes == kMaxPageSize + kPageHeaderBytes + kMetaBytes);

// bbolt writes its pages in the machine's byte order; the etcd hosts are little-endian.
uint64_t Little(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

uint64_t Fnv1a64(const unsigned char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The meta page at the offset, when it is one that bbolt accepts (a zero checksum is not
// checked, as bbolt does not).
std::optional<SnapshotCheck::Meta> ReadMeta(std::string_view head, size_t offset) {
  if (offset + kPageHeaderBytes + kMetaBytes > head.size()) return std::nullopt;
  const unsigned char* m = Bytes(head) + offset + kPageHeaderBytes;
  if (Little(m, 4) != kBoltMagic || Little(m + 4, 4) != kBoltVersion) return std::nullopt;
  const uint64_t sum = Little(m + kMetaSummedBytes, 8);
  if (sum != 0 && sum != Fnv1a64(m, kMetaSummedBytes)) return std::nullopt;
  return SnapshotCheck::Meta{.page_size = Little(m + 8, 4),
                             .root = Little(m + 16, 8),
                             .freelist = Little(m + 32, 8),
                             .pages = Little(m + 40, 8),
                             .txid = Little(m + 48, 8)};
}

bool GoodPageSize(uint64_t size) {
  return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

}  // namespace

void SnapshotCheck::Update(std::string_view chunk) {
  const uint64_t at = size_;
  size_ += chunk.size();
  TakeHead(chunk);
  for (auto& cut : cuts_) cut.Take(at, chunk);
  // Everything but the last 32 bytes goes into the digest.
  if (tail_.size() + chunk.size() <= kDigestBytes) {
    tail_.append(chunk);
    return;
  }
  const size_t from_tail = std::min(tail_.size(), tail_.size() + chunk.size() - kDigestBytes);
  hash_.Update(std::string_view(tail_).substr(0, from_tail));
  tail_.erase(0, from_tail);
  const size_t keep = kDigestBytes - tail_.size();
  hash_.Update(chunk.substr(0, chunk.size() - keep));
  tail_.append(chunk.substr(chunk.size() - keep));
}

// The head is the two meta pages. bbolt takes its page size from the first meta page when that
// is valid, and else assumes the system's (4 KiB); the second meta page follows at that size.
void SnapshotCheck::TakeHead(std::string_view chunk) {
  if (head_done_) return;
  const auto take = [&](size_t want) {
    if (head_.size() >= want) return;
    const size_t n = std::min(want - head_.size(), chunk.size());
    head_.append(chunk.substr(0, n));
    chunk.remove_prefix(n);
  };
  constexpr size_t kFirstMeta = kPageHeaderBytes + kMetaBytes;
  take(kFirstMeta);
  if (head_.size() < kFirstMeta) return;
  if (!head_page_size_) {
    const auto first = ReadMeta(head_, 0);
    head_page_size_ = first && GoodPageSize(first->page_size) ? first->page_size : kDefaultPageSize;
  }
  take(static_cast<size_t>(head_page_size_ + kFirstMeta));
  if (head_.size() < head_page_size_ + kFirstMeta) return;
  head_done_ = true;
  ChooseMeta();
}

// bbolt uses the valid meta page with the higher transaction id. The pages its root and its
// freelist name are watched for as the bytes stream past.
void SnapshotCheck::ChooseMeta() {
  const auto first = ReadMeta(head_, 0);
  const auto second = ReadMeta(head_, static_cast<size_t>(head_page_size_));
  if (first && second) {
    meta_ = second->txid > first->txid ? second : first;
  } else {
    meta_ = first ? first : second;
  }
  if (!meta_) return;
  const uint64_t ps = meta_->page_size;
  if (!GoodPageSize(ps)) return;
  for (uint64_t id : {meta_->root, meta_->freelist}) {
    if (id >= 2 && id < meta_->pages && id <= UINT64_MAX / ps) cuts_.push_back({.at = id * ps});
  }
}

void SnapshotCheck::Cut::Take(uint64_t chunk_at, std::string_view chunk) {
  const uint64_t want_from = at + bytes.size();
  const uint64_t want_to = at + kPageHeaderBytes;
  if (bytes.size() == kPageHeaderBytes || want_from < chunk_at ||
      want_from >= chunk_at + chunk.size())
    return;
  const size_t n =
      static_cast<size_t>(std::min<uint64_t>(want_to, chunk_at + chunk.size()) - want_from);
  bytes.append(chunk.substr(static_cast<size_t>(want_from - chunk_at), n));
}

Error SnapshotCheck::Finish() {
  if (size_ == 0) return Error::New("the file is empty");
  // A file shorter than its two meta pages: what there is of them.
  if (!head_done_ && head_.size() >= kPageHeaderBytes + kMetaBytes) {
    head_done_ = true;
    ChooseMeta();
  }
  if (!meta_)
    return Error::New("it does not begin with an etcd database (no valid bbolt meta page)");
  const Meta& m = *meta_;
  if (!GoodPageSize(m.page_size)) {
    return Error::New(
        lib::gofmt::Sprintf("its page size %d is not a power of two between %d and %d bytes",
                            m.page_size, kMinPageSize, kMaxPageSize));
  }
  if (m.page_size != head_page_size_) {
    return Error::New(
        lib::gofmt::Sprintf("its page size %d is not the %d bytes its meta pages lie at",
                            m.page_size, head_page_size_));
  }
  if (size_ % kDigestAlign != kDigestBytes)
    return Error::New(
        "it does not end with the SHA-256 digest of its content (a truncated or partial "
        "snapshot)");
  const lib::digest::Sha256Digest got = hash_.Final();
  if (std::memcmp(got.data(), tail_.data(), kDigestBytes) != 0)
    return Error::New(
        "the SHA-256 digest at its end does not match its content (a truncated or damaged "
        "snapshot)");
  // A snapshot holds exactly the pages its meta page counts: the meta pages, the freelist (if
  // kept) and the tree.
  const uint64_t db_bytes = size_ - kDigestBytes;
  const uint64_t held = db_bytes / m.page_size;
  if (m.pages != held || db_bytes % m.page_size != 0) {
    return Error::New(lib::gofmt::Sprintf(
        "its page count %d does not match its size of %d bytes (pages of %d bytes)", m.pages,
        db_bytes, m.page_size));
  }
  auto page_error = [&](std::string_view field, uint64_t id, std::string_view why) {
    return Error::New(lib::gofmt::Sprintf("its %s page id %d %s (the file holds %d pages)", field,
                                          id, why, held));
  };
  // What the page header says: its id, its kind, and the overflow pages that follow it.
  auto check_page = [&](std::string_view field, uint64_t id, bool tree) -> Error {
    if (id < 2) return page_error(field, id, "is a meta page");
    if (id >= held) return page_error(field, id, "lies outside the file");
    const auto it = std::find_if(cuts_.begin(), cuts_.end(),
                                 [&](const Cut& c) { return c.at == id * m.page_size; });
    if (it == cuts_.end() || it->bytes.size() != kPageHeaderBytes)
      return page_error(field, id, "lies outside the file");
    const unsigned char* h = Bytes(it->bytes);
    const uint64_t flags = Little(h + 8, 2);
    const bool kind = tree ? (flags == kBranchPage || flags == kLeafPage) : flags == kFreelistPage;
    if (Little(h, 8) != id || !kind)
      return page_error(field, id, tree ? "is not a tree page" : "is not a freelist page");
    if (Little(h + 12, 4) >= held - id)
      return page_error(field, id, "has overflow pages beyond the file");
    return {};
  };
  if (Error e = check_page("root", m.root, true)) return e;
  if (m.freelist != kNoFreelist) {
    if (Error e = check_page("freelist", m.freelist, false)) return e;
  }
  return {};
}

}  // namespace tolvo::etcd
