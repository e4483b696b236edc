#include "core/pkg/etcd/snapshot.h"

#include <cstring>

namespace tolvo::etcd {
namespace {

constexpr size_t kDigestBytes = 32;
constexpr uint64_t kDigestAlign = 512;
constexpr uint32_t kBoltMagic = 0xED0CDAED;
constexpr uint32_t kBoltVersion = 2;
constexpr size_t kPageHeaderBytes = 16;
// The meta fields: magic, version, page size, flags (4 bytes each), root bucket (16),
// freelist, page count and transaction id (8 each), then the checksum of all before it.
constexpr size_t kMetaSummedBytes = 56;
constexpr size_t kMetaBytes = kMetaSummedBytes + 8;
constexpr size_t kDefaultPageSize = 4096;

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

// The meta page at the offset is one that bbolt accepts (a zero checksum is not checked, as
// bbolt does not).
bool ValidMeta(std::string_view head, size_t offset) {
  if (offset + kPageHeaderBytes + kMetaBytes > head.size()) return false;
  const auto* m = reinterpret_cast<const unsigned char*>(head.data()) + offset + kPageHeaderBytes;
  if (Little(m, 4) != kBoltMagic || Little(m + 4, 4) != kBoltVersion) return false;
  const uint64_t sum = Little(m + kMetaSummedBytes, 8);
  if (sum != 0 && sum != Fnv1a64(m, kMetaSummedBytes)) return false;
  return true;
}

}  // namespace

void SnapshotCheck::Update(std::string_view chunk) {
  size_ += chunk.size();
  if (head_.size() < kSnapshotHeadBytes)
    head_.append(chunk.substr(0, kSnapshotHeadBytes - head_.size()));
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

Error SnapshotCheck::Finish() {
  if (size_ == 0) return Error::New("the file is empty");
  // bbolt takes the second meta page (at the system's page size) when the first is damaged.
  if (!ValidMeta(head_, 0) && !ValidMeta(head_, kDefaultPageSize))
    return Error::New("it does not begin with an etcd database (no valid bbolt meta page)");
  if (size_ % kDigestAlign != kDigestBytes)
    return Error::New(
        "it does not end with the SHA-256 digest of its content (a truncated or partial "
        "snapshot)");
  const lib::digest::Sha256Digest got = hash_.Final();
  if (std::memcmp(got.data(), tail_.data(), kDigestBytes) != 0)
    return Error::New(
        "the SHA-256 digest at its end does not match its content (a truncated or damaged "
        "snapshot)");
  return {};
}

}  // namespace tolvo::etcd
