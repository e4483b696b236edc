#include "lib/tgz/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/digest/sha256.h"
#include "lib/lazylib/archive.h"
#include "lib/strconv/strconv.h"

namespace tolvo::lib::tgz {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTailPiece = 512;
constexpr size_t kBlock = 512;
// The most recent inflated bytes kept, in which the header block of each entry is found again:
// libarchive reads at most one piece ahead of what it has consumed.
constexpr size_t kRecent = 2 * kChunk;

// Whether the block is a tar header: its checksum field (octal) equals the sum of its bytes,
// the field counted as blanks (unsigned, or signed as some old writers summed them).
bool IsHeaderBlock(const unsigned char* b) {
  uint64_t want = 0;
  size_t i = 148;
  while (i < 156 && b[i] == ' ') ++i;
  const size_t digits = i;
  for (; i < 156 && b[i] >= '0' && b[i] <= '7'; ++i) want = want * 8 + (b[i] - '0');
  if (i == digits) return false;
  uint64_t sum = 0;
  int64_t signed_sum = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    const unsigned char c = k >= 148 && k < 156 ? ' ' : b[k];
    sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return want == sum || static_cast<int64_t>(want) == signed_sum;
}

// The type flag as the header stores it ('\0', as old writers put it, is '0' or, for a name
// ending in "/", '5'; a byte that is no printable character '?'); libarchive's file type when
// the header block is not at hand ('?' for what it takes as a regular file, since it takes
// every unknown type for one).
char TypeFlag(archive_entry* e, int raw) {
  const auto type = archive_entry_filetype(e);
  if (raw == 0) return type == AE_IFDIR ? '5' : '0';
  if (raw > ' ' && raw < 0x7f) return static_cast<char>(raw);
  if (raw > 0) return '?';  // a byte that no text should carry on
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (type) {
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

}  // namespace

RawReader FdReader(int fd) {
  return [fd](char* buf, size_t n) -> Result<size_t> {
    ssize_t got;
    do {
      got = ::read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(Error::FromErrno(errno, "read"));
    return static_cast<size_t>(got);
  };
}

RawReader MemoryReader(std::string_view bytes) {
  return [bytes](char* buf, size_t n) mutable -> Result<size_t> {
    const size_t k = std::min(n, bytes.size());
    std::memcpy(buf, bytes.data(), k);
    bytes.remove_prefix(k);
    return k;
  };
}

struct Reader::State {
  RawReader raw;
  Limits limits;
  digest::Sha256 sha;
  z_stream z{};
  bool z_init = false;
  bool done = false;     // the last gzip member ended
  bool garbage = false;  // bytes that begin no member follow it
  bool tar_ended = false;
  char in[kChunk];
  size_t in_pos = 0;
  size_t in_len = 0;
  std::unique_ptr<char[]> out = std::make_unique<char[]>(kChunk);
  uint64_t inflated = 0;
  // The last kRecent inflated bytes, at recent[offset % kRecent].
  std::unique_ptr<unsigned char[]> recent = std::make_unique<unsigned char[]>(kRecent);
  uint64_t handed_out = 0;  // content bytes that Read returned, holes of sparse files included
  bool byte_bound = false;  // a failure was the bound on bytes
  uint64_t entries = 0;
  Error err;  // the failure of the gzip layer under libarchive
  lazylib::ArchiveReaderPtr tar;
  bool tar_open = false;

  ~State() {
    if (z_init) inflateEnd(&z);
  }

  // Appends up to max raw bytes to the input buffer (compacting it first).
  Result<size_t> ReadRaw(size_t max = kChunk) {
    if (in_pos > 0) {
      std::memmove(in, in + in_pos, in_len - in_pos);
      in_len -= in_pos;
      in_pos = 0;
    }
    const size_t room = std::min(max, sizeof(in) - in_len);
    if (room == 0) return size_t{0};
    Result<size_t> n = raw(in + in_len, room);
    if (!n) return n;
    sha.Update(in + in_len, *n);
    in_len += *n;
    return n;
  }

  // Up to kChunk inflated bytes into out; 0 at the end of the last member. Fails as soon as the
  // inflated bytes pass the bound, before they are handed on.
  Result<size_t> Inflate() {
    // Bytes that begin no member fail the stream when the archive needs more (Go's reader
    // fails so); after the end of the archive they are only digested.
    if (done) {
      if (garbage && !tar_ended) return Fail(Error::New("gzip: invalid header"));
      return size_t{0};
    }
    z.next_out = reinterpret_cast<Bytef*>(out.get());
    z.avail_out = kChunk;
    while (z.avail_out == kChunk) {
      if (in_pos == in_len) {
        Result<size_t> n = ReadRaw();
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail(Error::New("unexpected EOF"));
      }
      z.next_in = reinterpret_cast<Bytef*>(in + in_pos);
      z.avail_in = static_cast<uInt>(in_len - in_pos);
      const int rc = inflate(&z, Z_NO_FLUSH);
      in_pos = in_len - z.avail_in;
      if (rc == Z_STREAM_END) {
        // Another member may follow, told by its first two bytes, which may lie beyond this
        // piece of the input.
        while (in_len - in_pos < 2) {
          Result<size_t> n = ReadRaw();
          if (!n) return Fail(n.error());
          if (*n == 0) break;
        }
        if (in_len - in_pos >= 2 && static_cast<unsigned char>(in[in_pos]) == 0x1f &&
            static_cast<unsigned char>(in[in_pos + 1]) == 0x8b) {
          inflateReset(&z);
          continue;
        }
        done = true;
        garbage = in_pos < in_len;
        break;
      }
      if (rc == Z_DATA_ERROR)
        return Fail(
            Error::New(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data")));
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Error::New("gzip: decompression failed"));
    }
    const size_t n = kChunk - z.avail_out;
    Remember(out.get(), n);
    inflated += n;
    if (inflated > limits.max_inflated) return Fail(TooManyBytes());
    return n;
  }

  Error TooManyBytes() {
    byte_bound = true;
    return Error::New("the archive unpacks to more than " + std::to_string(limits.max_inflated) +
                      " bytes")
        .WithKind(errors::kTooLarge);
  }

  // Keeps the n bytes just inflated (they follow offset `inflated`) among the recent ones.
  void Remember(const char* p, size_t n) {
    uint64_t from = inflated;
    if (n > kRecent) {
      from += n - kRecent;
      p += n - kRecent;
      n = kRecent;
    }
    const size_t at = static_cast<size_t>(from % kRecent);
    const size_t first = std::min(n, kRecent - at);
    std::memcpy(recent.get() + at, p, first);
    std::memcpy(recent.get(), p + first, n - first);
  }

  // The type flag byte of the header block that ends at offset `end` of the inflated stream,
  // or -1 when those bytes are no longer (or not yet) at hand or form no header.
  int HeaderTypeFlag(uint64_t end) const {
    if (end < kBlock || end > inflated || inflated - (end - kBlock) > kRecent) return -1;
    unsigned char b[kBlock];
    for (size_t k = 0; k < kBlock; ++k) b[k] = recent[(end - kBlock + k) % kRecent];
    return IsHeaderBlock(b) ? b[156] : -1;
  }

  static la_ssize_t ReadCallback(struct archive* a, void* data, const void** buf) {
    auto* s = static_cast<State*>(data);
    Result<size_t> n = s->Inflate();
    if (!n) {
      s->err = n.error();
      archive_set_error(a, -1, "%s", n.error().Text().c_str());
      return -1;
    }
    *buf = s->out.get();
    return static_cast<la_ssize_t>(*n);
  }

  // The failure of the last libarchive call: the gzip layer's own error when it caused it.
  Error TarError() const {
    if (err) return err;
    const char* s = archive_error_string(tar.get());
    return Error::New(s != nullptr ? s : "unexpected EOF");
  }
};

Reader::Reader(RawReader raw, Limits limits) : s_(std::make_unique<State>()) {
  s_->raw = std::move(raw);
  s_->limits = limits;
}

Reader::~Reader() = default;

uint64_t Reader::inflated() const { return s_->inflated; }

Error Reader::Open() {
  State& s = *s_;
  while (s.in_len < 10) {
    Result<size_t> n = s.ReadRaw();
    if (!n) return n.error();
    if (*n == 0) break;
  }
  if (s.in_len == 0) return Error::New("EOF");
  if (s.in_len < 10) return Error::New("unexpected EOF");
  if (static_cast<unsigned char>(s.in[0]) != 0x1f || static_cast<unsigned char>(s.in[1]) != 0x8b ||
      static_cast<unsigned char>(s.in[2]) != 8) {
    return Error::New("gzip: invalid header");
  }
  if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK)
    return Error::New("gzip: cannot start the decompressor");
  s.z_init = true;
  return {};
}

Result<std::optional<Entry>> Reader::Next() {
  State& s = *s_;
  if (!s.z_init) return Fail(Error::New("tgz: the reader is not open"));
  if (!s.tar_open) {
    s.tar.reset(archive_read_new());
    archive_read_support_format_tar(s.tar.get());
    s.tar_open = true;
    if (archive_read_open(s.tar.get(), &s, nullptr, State::ReadCallback, nullptr) != ARCHIVE_OK)
      return Fail(s.TarError());
  }
  archive_entry* e = nullptr;
  const int rc = archive_read_next_header(s.tar.get(), &e);
  if (rc == ARCHIVE_EOF) {
    s.tar_ended = true;
    return std::optional<Entry>();
  }
  if (rc < ARCHIVE_WARN) return Fail(s.TarError());
  if (++s.entries > s.limits.max_entries) {
    return Fail(Error::New("the archive holds more than " + std::to_string(s.limits.max_entries) +
                           " entries")
                    .WithKind(errors::kTooLarge));
  }
  Entry out;
  const char* name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  // libarchive has consumed the entry's (last) header block: it ends where the format stands.
  const la_int64_t end = archive_filter_bytes(s.tar.get(), 0);
  const int raw = end < 0 ? -1 : s.HeaderTypeFlag(static_cast<uint64_t>(end));
  out.typeflag = TypeFlag(e, raw);
  // libarchive hands out the holes of a sparse file as zeros up to its declared size, far
  // beyond what the archive holds: such entries are refused, whatever form they take (GNU 'S',
  // old GNU or pax GNU.sparse headers).
  if (out.typeflag == 'S' || archive_entry_sparse_count(e) > 0) {
    return Fail(Error::New("the archive's entry " + strconv::Quote(out.name) +
                           " is a sparse file; sparse files are not read"));
  }
  // Content that cannot fit in what is left of the bound is refused before it is read.
  if (archive_entry_filetype(e) == AE_IFREG && archive_entry_size_is_set(e) != 0 && end >= 0) {
    const uint64_t size = static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)));
    const uint64_t at = static_cast<uint64_t>(end);
    if (at > s.limits.max_inflated || size > s.limits.max_inflated - at) {
      const Error bound = s.TooManyBytes();
      return Fail(Error::New(bound.Text() + ": the entry " + strconv::Quote(out.name) +
                             " declares " + std::to_string(size) + " bytes")
                      .WithKind(errors::kTooLarge));
    }
  }
  return std::optional<Entry>(std::move(out));
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  State& s = *s_;
  const la_ssize_t got = archive_read_data(s.tar.get(), buf, n);
  if (got < 0) return Fail(s.TarError());
  // What is handed out counts against the bound as well as what was inflated: libarchive may
  // hand out more than the stream holds.
  s.handed_out += static_cast<uint64_t>(got);
  if (s.handed_out > s.limits.max_inflated) return Fail(s.TooManyBytes());
  return static_cast<size_t>(got);
}

bool Reader::byte_bound_reached() const { return s_->byte_bound; }

Error Reader::CheckGzipEnd() {
  State& s = *s_;
  if (!s.z_init) return Error::New("tgz: the reader is not open");
  while (true) {
    Result<size_t> n = s.Inflate();
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

Result<std::string> Reader::Finish() {
  State& s = *s_;
  while (true) {
    s.in_pos = s.in_len = 0;
    Result<size_t> n = s.ReadRaw(kTailPiece);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  return digest::HexEncode(s.sha.Final());
}

}  // namespace tolvo::lib::tgz
