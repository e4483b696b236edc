// Gzip-compressed tar streams built block by block, for tests and benchmarks of archive readers:
// any header a hostile archive could hold (huge sizes, long-name and pax records, crowds of
// entries), compressed piece by piece so that tens of MiB of content never sit in memory.
// Header-only; link ZLIB::ZLIB.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo::testing::hostiletgz {

using Sink = std::function<void(std::string_view)>;

// One gzip member of what `feed` writes into its sink, with the comment (if any) in its header.
inline std::string Gzip(const std::function<void(const Sink&)>& feed,
                        const std::string& comment = {}) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  gz_header head{};
  head.os = 255;
  head.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment.c_str()));
  if (!comment.empty()) deflateSetHeader(&z, &head);
  std::string out;
  char buf[1 << 16];
  auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : (z.avail_out == 0 || z.avail_in > 0));
  };
  feed([&](std::string_view piece) { pump(piece, Z_NO_FLUSH); });
  pump({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// One gzip member of `data` that is exactly `size` bytes long, the room taken up by a comment
// in its header (which a reader skips): so that a member can be made to end at any offset of a
// stream. Empty when `size` is too small for the data.
inline std::string GzipOfSize(std::string_view data, size_t size) {
  auto make = [&](const std::string& comment) {
    return Gzip([&](const Sink& out) { out(data); }, comment);
  };
  // Each byte of the comment adds one to the member.
  const size_t shortest = make("c").size();
  if (size < shortest) return {};
  return make(std::string(size - shortest + 1, 'c'));
}

// A ustar header block of the name (at most 100 bytes), size and type flag, and the link target.
inline std::string Header(const std::string& name, uint64_t size, char type,
                          const std::string& link = {}) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  if (size < (uint64_t{1} << 33)) {
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  } else {  // GNU's base-256 form for sizes beyond eleven octal digits
    h[124] = static_cast<char>(0x80);
    for (int i = 11, shift = 0; i > 3; --i, shift += 8)
      h[124 + i] = static_cast<char>((size >> shift) & 0xff);
  }
  std::snprintf(h + 136, 12, "%011o", 0);
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, sizeof h);
}

// `size` bytes of `fill`, padded to whole blocks.
inline void Content(const Sink& out, uint64_t size, char fill) {
  const std::string piece(1 << 16, fill);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    out(std::string_view(piece).substr(0, n));
    left -= n;
  }
  out(std::string((512 - size % 512) % 512, '\0'));
}

// An archive of the regular files, ending with the two zero blocks.
inline std::string Tgz(const std::vector<std::pair<std::string, std::string>>& files) {
  return Gzip([&](const Sink& out) {
    for (const auto& [name, content] : files) {
      out(Header(name, content.size(), '0'));
      out(content);
      out(std::string((512 - content.size() % 512) % 512, '\0'));
    }
    out(std::string(1024, '\0'));
  });
}

// One entry of the type flag whose content is `size` bytes of `fill` (a huge file of zeros, a
// GNU long name 'L', a pax record 'x', ...).
inline std::string HugeEntry(const std::string& name, char type, uint64_t size, char fill) {
  return Gzip([&](const Sink& out) {
    out(Header(name, size, type));
    Content(out, size, fill);
  });
}

// Two gzip members: the first holds "./ca.crt" (no trailer) and is exactly `end` bytes long,
// the second "./kubelet.key" and the trailer; so that a member ends at any offset.
inline std::string MembersSplitAt(size_t end) {
  std::string first = Header("./ca.crt", 5, '0') + "CERT\n";
  first.resize(1024, '\0');
  return GzipOfSize(first, end) + Tgz({{"./kubelet.key", "KEY\n"}});
}

// One entry "./ca.crt" of the type flag, with five bytes of content ("CERT\n") unless it is a
// hard link ('1', to no name): a header that libarchive takes for a regular file's when the
// type is unknown or '7'.
inline std::string Typed(char type) {
  return Gzip([&](const Sink& out) {
    out(Header("./ca.crt", type == '1' ? 0 : 5, type));
    if (type != '1') out(std::string("CERT\n").append(507, '\0'));
    out(std::string(1024, '\0'));
  });
}

// A regular file "./ca.crt" that declares `size` bytes in a stream that holds 4 KiB of it.
inline std::string Declared(uint64_t size) {
  return Gzip([&](const Sink& out) {
    out(Header("./ca.crt", size, '0'));
    out(std::string(4096, 'x'));
  });
}

// The bytes of an archive of testing/hostiletgz/archives (made by make-archives.sh with GNU
// tar); empty when it cannot be read.
inline std::string Fixture(const std::string& source_dir, const std::string& name) {
  std::string out;
  if (FILE* f = std::fopen((source_dir + "/testing/hostiletgz/archives/" + name).c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// `count` empty regular files.
inline std::string ManyEmptyEntries(int count) {
  return Gzip([&](const Sink& out) {
    for (int i = 0; i < count; ++i) out(Header("./e" + std::to_string(i), 0, '0'));
    out(std::string(1024, '\0'));
  });
}

}  // namespace tolvo::testing::hostiletgz
