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

namespace tolvo::lib::tgz {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTailPiece = 512;

char TypeFlag(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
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
  bool done = false;  // the last gzip member ended
  char in[kChunk];
  size_t in_pos = 0;
  size_t in_len = 0;
  std::unique_ptr<char[]> out = std::make_unique<char[]>(kChunk);
  uint64_t inflated = 0;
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
    if (done) return size_t{0};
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
        // Another member may follow; anything else ends the stream.
        if (in_pos == in_len) {
          Result<size_t> n = ReadRaw();
          if (!n) return Fail(n.error());
        }
        if (in_len - in_pos >= 2 && static_cast<unsigned char>(in[in_pos]) == 0x1f &&
            static_cast<unsigned char>(in[in_pos + 1]) == 0x8b) {
          inflateReset(&z);
          continue;
        }
        done = true;
        break;
      }
      if (rc == Z_DATA_ERROR)
        return Fail(
            Error::New(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data")));
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Error::New("gzip: decompression failed"));
    }
    const size_t n = kChunk - z.avail_out;
    inflated += n;
    if (inflated > limits.max_inflated) {
      return Fail(Error::New("the archive unpacks to more than " +
                             std::to_string(limits.max_inflated) + " bytes")
                      .WithKind(errors::kTooLarge));
    }
    return n;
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
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  if (rc < ARCHIVE_WARN) return Fail(s.TarError());
  if (++s.entries > s.limits.max_entries) {
    return Fail(Error::New("the archive holds more than " + std::to_string(s.limits.max_entries) +
                           " entries")
                    .WithKind(errors::kTooLarge));
  }
  Entry out;
  const char* name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  out.typeflag = TypeFlag(e);
  return std::optional<Entry>(std::move(out));
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  State& s = *s_;
  const la_ssize_t got = archive_read_data(s.tar.get(), buf, n);
  if (got < 0) return Fail(s.TarError());
  return static_cast<size_t>(got);
}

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
