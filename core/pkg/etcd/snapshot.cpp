#include "core/pkg/etcd/snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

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
// A page's elements: 16 bytes each after the header. A leaf element flagged as a bucket holds
// the bucket's header (its root page id, 0 for an inline bucket whose page follows, and its
// sequence).
constexpr size_t kElementBytes = 16;
constexpr size_t kBucketHeaderBytes = 16;
constexpr uint32_t kBucketLeafFlag = 0x01;
// etcd's bucket of revisions: keys of 8 bytes of main revision, '_', 8 bytes of sub revision
// (big-endian), and a 't' after them for a deletion.
constexpr std::string_view kKeyBucket = "key";
constexpr size_t kRevisionBytes = 17;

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

// The buckets of etcd whose content its restore reads.
enum class EtcdBucket { kOther, kKey, kLease, kMeta };

// The walk of the bucket tree, as bbolt's cursors and page walks read it.
class TreeWalk {
 public:
  TreeWalk(const SnapshotCheck::Meta& m, uint64_t held, const ReadAt& read)
      : m_(m), held_(held), read_(read), seen_(held, false) {}

  Error Run() {
    todo_.push_back({.id = m_.root, .what = "root", .top = true});
    while (!todo_.empty()) {
      Node n = std::move(todo_.back());
      todo_.pop_back();
      if (Error e = Visit(n)) return e;
    }
    if (m_.freelist != kNoFreelist) return Freelist();
    return {};
  }

 private:
  // A page still to walk, and what its keys must be.
  struct Node {
    uint64_t id = 0;
    std::string_view what;  // how it is named: "root", "bucket root", "child"
    // Its keys are at or after lo and (when there is one) before hi: keys of the branch pages
    // above, each held once however many pages below are given it (a chain of pages under one
    // long key would copy it once a page).
    std::shared_ptr<const std::string> lo;
    std::shared_ptr<const std::string> hi;
    bool top = false;                      // a page of the root bucket's own tree
    EtcdBucket etcd = EtcdBucket::kOther;  // the etcd bucket it is a page of
  };

  Error PageError(std::string_view what, uint64_t id, std::string_view why) const {
    return Error::New(lib::gofmt::Sprintf("its %s page id %d %s (the file holds %d pages)", what,
                                          id, why, held_));
  }
  static Error ElementError(uint64_t id, uint64_t element, std::string_view why) {
    return Error::New(lib::gofmt::Sprintf("its page %d: element %d %s", id, element, why));
  }

  static Error CountError(uint64_t id, std::string_view page) {
    return Error::New(
        lib::gofmt::Sprintf("its page %d: its %d elements lie past the end of the page", id,
                            Little(Bytes(page) + 10, 2)));
  }

  // The page's header and its pages (the page and its overflow), each taken once.
  Result<std::string> Take(std::string_view what, uint64_t id, uint16_t kind, uint16_t other) {
    if (id < 2) return Fail(PageError(what, id, "is a meta page"));
    if (id >= held_) return Fail(PageError(what, id, "lies outside the file"));
    if (seen_[id])
      return Fail(PageError(what, id, "is reached twice, in a cycle or from two places"));
    std::string page;
    if (Error e = read_(id * m_.page_size, kPageHeaderBytes, page))
      return Fail(Error::New(lib::gofmt::Sprintf("cannot read its page %d back: %v", id, e)));
    const unsigned char* h = Bytes(page);
    const uint64_t flags = Little(h + 8, 2);
    if (Little(h, 8) != id || (flags != kind && flags != other)) {
      return Fail(PageError(
          what, id, kind == kFreelistPage ? "is not a freelist page" : "is not a tree page"));
    }
    const uint64_t overflow = Little(h + 12, 4);
    if (overflow >= held_ - id)
      return Fail(PageError(what, id, "has overflow pages beyond the file"));
    for (uint64_t p = id; p <= id + overflow; ++p) {
      if (seen_[p]) {
        return Fail(PageError(what, id, "runs over a page reached from elsewhere"));
      }
      seen_[p] = true;
    }
    if (Error e =
            read_(id * m_.page_size, static_cast<size_t>((overflow + 1) * m_.page_size), page))
      return Fail(Error::New(lib::gofmt::Sprintf("cannot read its page %d back: %v", id, e)));
    return page;
  }

  Error Visit(const Node& n) {
    auto page = Take(n.what, n.id, kBranchPage, kLeafPage);
    if (!page) return page.error();
    if (Little(Bytes(*page) + 8, 2) == kLeafPage) return Leaf(*page, n.id, n, false);
    return Branch(*page, n);
  }

  // Keys of a page strictly ascending, within the range its parent's keys give it.
  Error Ordered(uint64_t id, uint64_t element, std::string_view key,
                std::optional<std::string_view>& prev, const Node& n) const {
    if (prev && !(*prev < key))
      return ElementError(id, element, "has a key that is not after the key before it");
    if ((n.lo && key < std::string_view(*n.lo)) || (n.hi && key >= std::string_view(*n.hi)))
      return ElementError(id, element, "has a key outside the range its parent page gives it");
    prev = key;
    return {};
  }

  // The elements of a page: a header, then count elements of 16 bytes, each pointing (from its
  // own place) at its key and value, all inside the page. bbolt writes the keys and values
  // after the elements, each after the one before it: so they are taken, and a page whose
  // elements point into the elements or at bytes another element already holds is refused.
  // The bytes of a page's keys and values are then at most the page's own, however many
  // elements it has, and so are the ranges its children are given.
  static std::optional<uint64_t> ElementsFit(std::string_view page) {
    const uint64_t count = Little(Bytes(page) + 10, 2);
    if (kPageHeaderBytes + count * kElementBytes > page.size()) return std::nullopt;
    return count;
  }

  Error Branch(const std::string& page, const Node& n) {
    const auto count = ElementsFit(page);
    if (!count) return CountError(n.id, page);
    if (*count == 0) return PageError(n.what, n.id, "is a branch page without elements");
    std::vector<std::pair<std::shared_ptr<const std::string>, uint64_t>> children;
    std::optional<std::string_view> prev;
    uint64_t free_from = kPageHeaderBytes + *count * kElementBytes;
    for (uint64_t i = 0; i < *count; ++i) {
      const uint64_t at = kPageHeaderBytes + i * kElementBytes;
      const unsigned char* e = Bytes(page) + at;
      const uint64_t key_at = at + Little(e, 4);
      const uint64_t key_size = Little(e + 4, 4);
      if (key_at + key_size > page.size())
        return ElementError(n.id, i, "has a key that lies past the end of the page");
      if (key_at < free_from)
        return ElementError(n.id, i, "has a key that overlaps the elements or the key before it");
      free_from = key_at + key_size;
      const std::string_view key = std::string_view(page).substr(key_at, key_size);
      if (Error err = Ordered(n.id, i, key, prev, n)) return err;
      children.emplace_back(std::make_shared<const std::string>(key), Little(e + 8, 8));
    }
    // Walked in key order (the last pushed is the first taken).
    for (size_t i = children.size(); i-- > 0;) {
      todo_.push_back({.id = children[i].second,
                       .what = "child",
                       .lo = children[i].first,
                       .hi = i + 1 < children.size() ? children[i + 1].first : n.hi,
                       .top = n.top,
                       .etcd = n.etcd});
    }
    return {};
  }

  // A leaf of a bucket's tree, or the page of an inline bucket (which holds values only, as
  // bbolt writes it).
  Error Leaf(std::string_view page, uint64_t id, const Node& n, bool inline_bucket) {
    const auto count = ElementsFit(page);
    if (!count) return CountError(id, page);
    std::optional<std::string_view> prev;
    uint64_t free_from = kPageHeaderBytes + *count * kElementBytes;
    for (uint64_t i = 0; i < *count; ++i) {
      const uint64_t at = kPageHeaderBytes + i * kElementBytes;
      const unsigned char* e = Bytes(page) + at;
      const uint64_t flags = Little(e, 4);
      const uint64_t key_at = at + Little(e + 4, 4);
      const uint64_t key_size = Little(e + 8, 4);
      const uint64_t value_size = Little(e + 12, 4);
      if (key_at + key_size + value_size > page.size())
        return ElementError(id, i, "has a key or value that lies past the end of the page");
      if (key_at < free_from)
        return ElementError(id, i,
                            "has a key that overlaps the elements or the key or value before it");
      free_from = key_at + key_size + value_size;
      const std::string_view key = page.substr(key_at, key_size);
      const std::string_view value = page.substr(key_at + key_size, value_size);
      if (Error err = Ordered(id, i, key, prev, n)) return err;
      // The restore's range reads return a bucket's name among the keys too.
      if (n.etcd == EtcdBucket::kKey) {
        if (Error err = Revision(id, i, key)) return err;
      }
      if (flags == 0) {
        if (n.top) return ElementError(id, i, "is a value in the root bucket, which holds buckets");
        if (Error err = EtcdValue(id, i, n.etcd, key, value)) return err;
        continue;
      }
      if (flags != kBucketLeafFlag)
        return ElementError(id, i, "has flags that are neither a value's nor a bucket's");
      if (inline_bucket) return ElementError(id, i, "is a bucket inside an inline bucket");
      if (value.size() < kBucketHeaderBytes)
        return ElementError(id, i, "is a bucket shorter than a bucket header");
      const EtcdBucket etcd = n.top ? BucketOf(key) : EtcdBucket::kOther;
      const uint64_t root = Little(Bytes(value), 8);
      if (root != 0) {
        todo_.push_back({.id = root, .what = "bucket root", .etcd = etcd});
        continue;
      }
      // An inline bucket: its page follows the header, within the value.
      const std::string_view inline_page = value.substr(kBucketHeaderBytes);
      if (inline_page.size() < kPageHeaderBytes || Little(Bytes(inline_page) + 8, 2) != kLeafPage)
        return ElementError(id, i, "is an inline bucket whose page is not a leaf page");
      if (Error err = Leaf(inline_page, id, Node{.etcd = etcd}, true)) return err;
    }
    return {};
  }

  // Whether a key of the bucket lies in the range the restore reads: revisions from {1, 0} up
  // to {MaxInt64, MaxInt64}, lease ids from 0 up to MaxInt64.
  static bool RestoreReads(EtcdBucket bucket, std::string_view key) {
    static const std::string revisions_from = RevisionBytes(1, 0);
    static const std::string revisions_to = RevisionBytes(INT64_MAX, INT64_MAX);
    static const std::string leases_from(8, '\0');
    static const std::string leases_to = Be(INT64_MAX);
    const bool key_bucket = bucket == EtcdBucket::kKey;
    return key >= std::string_view(key_bucket ? revisions_from : leases_from) &&
           key < std::string_view(key_bucket ? revisions_to : leases_to);
  }

  // etcd's restore reads the revisions from {1, 0} up to {MaxInt64, MaxInt64} in chunks, the
  // next from the revision after the last one read: main and sub from bytes 0-7 and 9-16, sub
  // plus one (as a 64-bit signed number), written back with '_' between. Each key it reads must
  // be long enough for that, and the revision after it must sort after it.
  static Error Revision(uint64_t id, uint64_t element, std::string_view key) {
    if (!RestoreReads(EtcdBucket::kKey, key)) return {};
    if (key.size() < kRevisionBytes)
      return ElementError(id, element, "is a key of etcd's \"key\" bucket shorter than a revision");
    const uint64_t main = Big(key.substr(0, 8));
    const uint64_t sub = Big(key.substr(9, 8)) + 1;  // wraps as etcd's int64 does
    if (!(std::string_view(RevisionBytes(main, sub)) > key)) {
      return ElementError(id, element,
                          "is a key of etcd's \"key\" bucket after which its restore would read "
                          "the same keys again");
    }
    return {};
  }

  // The values of etcd's buckets that its restore decodes: the KeyValue of each revision it
  // reads, the Lease of each lease id (0 up to MaxInt64, 8 bytes big-endian), and the
  // revisions and index of the "meta" bucket, read as 17 and 8 bytes.
  static Error EtcdValue(uint64_t id, uint64_t element, EtcdBucket bucket, std::string_view key,
                         std::string_view value) {
    const char* why = nullptr;
    if (bucket == EtcdBucket::kKey) {
      if (RestoreReads(bucket, key)) why = ProtoRefusal(value, {1, 5}, {2, 3, 4, 6});
    } else if (bucket == EtcdBucket::kLease) {
      if (RestoreReads(bucket, key)) why = ProtoRefusal(value, {}, {1, 2, 3});
    } else if (bucket == EtcdBucket::kMeta) {
      if ((key == "finishedCompactRev" || key == "scheduledCompactRev") &&
          value.size() < kRevisionBytes)
        why = "shorter than a revision";
      if (key == "consistent_index" && value.size() < 8) why = "shorter than 8 bytes";
    }
    if (!why) return {};
    return ElementError(id, element,
                        lib::gofmt::Sprintf("holds a value of etcd's %q bucket that its restore "
                                            "cannot decode (%s)",
                                            BucketName(bucket), why));
  }

  // What the protobuf decoder etcd's messages are generated with refuses in a message whose
  // known fields are varints or bytes; none when it decodes. Unknown fields are skipped by
  // their wire type; a group (which etcd never writes) is refused too.
  static const char* ProtoRefusal(std::string_view m, std::initializer_list<int32_t> bytes_fields,
                                  std::initializer_list<int32_t> varint_fields) {
    size_t i = 0;
    auto varint = [&](uint64_t& v) -> const char* {
      v = 0;
      for (unsigned shift = 0;; shift += 7) {
        if (shift >= 64) return "integer overflow";
        if (i >= m.size()) return "unexpected EOF";
        const auto b = static_cast<unsigned char>(m[i++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) return nullptr;
      }
    };
    auto skip = [&](uint64_t n) -> const char* {
      if (n > static_cast<uint64_t>(INT64_MAX)) return "invalid length";
      if (n > m.size() - i) return "unexpected EOF";
      i += static_cast<size_t>(n);
      return nullptr;
    };
    auto in = [](std::initializer_list<int32_t> fields, int32_t f) {
      return std::find(fields.begin(), fields.end(), f) != fields.end();
    };
    while (i < m.size()) {
      uint64_t tag = 0;
      if (const char* e = varint(tag)) return e;
      // The field number as the decoder takes it: the low 32 bits, signed.
      const auto field = static_cast<int32_t>(static_cast<uint32_t>(tag >> 3));
      const uint64_t type = tag & 7;
      if (type == 4) return "end of a group that was not begun";
      if (field <= 0) return "illegal tag";
      uint64_t v = 0;
      if (in(bytes_fields, field) || in(varint_fields, field)) {
        const bool bytes = in(bytes_fields, field);
        if (type != (bytes ? 2u : 0u)) return "wrong wire type";
        if (const char* e = varint(v)) return e;
        if (bytes) {
          if (const char* e = skip(v)) return e;
        }
        continue;
      }
      const char* e = nullptr;
      switch (type) {
        case 0: e = varint(v); break;
        case 1: e = skip(8); break;
        case 2:
          e = varint(v);
          if (!e) e = skip(v);
          break;
        case 5: e = skip(4); break;
        default: e = type == 3 ? "a group" : "illegal wire type";
      }
      if (e) return e;
    }
    return nullptr;
  }

  static EtcdBucket BucketOf(std::string_view name) {
    if (name == kKeyBucket) return EtcdBucket::kKey;
    if (name == "lease") return EtcdBucket::kLease;
    if (name == "meta") return EtcdBucket::kMeta;
    return EtcdBucket::kOther;
  }
  static std::string_view BucketName(EtcdBucket b) {
    return b == EtcdBucket::kKey ? kKeyBucket : b == EtcdBucket::kLease ? "lease" : "meta";
  }
  static std::string Be(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
    return out;
  }

  static uint64_t Big(std::string_view s) {
    uint64_t v = 0;
    for (unsigned char c : s) v = (v << 8) | c;
    return v;
  }
  static std::string RevisionBytes(uint64_t main, uint64_t sub) { return Be(main) + "_" + Be(sub); }

  // The freelist page, and the pages it names: inside the file, not meta pages, and used by
  // nothing else (no tree page, not the freelist itself, not named twice).
  Error Freelist() {
    auto page = Take("freelist", m_.freelist, kFreelistPage, kFreelistPage);
    if (!page) return page.error();
    const unsigned char* p = Bytes(*page);
    uint64_t count = Little(p + 10, 2);
    uint64_t first = kPageHeaderBytes;
    if (count == 0xFFFF) {  // the count did not fit: it is the first id's place
      if (page->size() < kPageHeaderBytes + 8)
        return PageError("freelist", m_.freelist, "is cut short");
      count = Little(p + kPageHeaderBytes, 8);
      first += 8;
    }
    if (count > (page->size() - first) / 8)
      return PageError("freelist", m_.freelist, "names more pages than it holds");
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t id = Little(p + first + 8 * i, 8);
      if (id < 2 || id >= held_ || seen_[id]) {
        return Error::New(lib::gofmt::Sprintf(
            "its freelist names page %d as free, %s (the file holds %d pages)", id,
            id < 2        ? "a meta page"
            : id >= held_ ? "outside the file"
                          : "a page in use or named twice",
            held_));
      }
      seen_[id] = true;
    }
    return {};
  }

  const SnapshotCheck::Meta& m_;
  const uint64_t held_;
  const ReadAt& read_;
  std::vector<bool> seen_;  // the pages taken, and then the pages the freelist names
  std::vector<Node> todo_;
};

}  // namespace

ReadAt ReadFromFd(int fd) {
  return [fd](uint64_t at, size_t n, std::string& out) -> Error {
    out.resize(n);
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error::FromErrno(errno, "read", "");
      if (got == 0) return Error::New("the file ends early");
      done += static_cast<size_t>(got);
    }
    return {};
  };
}

ReadAt ReadFromBytes(std::string_view bytes) {
  return [bytes](uint64_t at, size_t n, std::string& out) -> Error {
    if (at > bytes.size() || n > bytes.size() - at) return Error::New("the file ends early");
    out.assign(bytes.substr(static_cast<size_t>(at), n));
    return {};
  };
}

void SnapshotCheck::Update(std::string_view chunk) {
  size_ += chunk.size();
  TakeHead(chunk);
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

// bbolt uses the valid meta page with the higher transaction id.
void SnapshotCheck::ChooseMeta() {
  const auto first = ReadMeta(head_, 0);
  const auto second = ReadMeta(head_, static_cast<size_t>(head_page_size_));
  if (first && second) {
    meta_ = second->txid > first->txid ? second : first;
  } else {
    meta_ = first ? first : second;
  }
}

Error SnapshotCheck::Finish(const ReadAt& read) {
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
  return TreeWalk(m, held, read).Run();
}

}  // namespace tolvo::etcd
