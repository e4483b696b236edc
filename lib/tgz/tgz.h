// Streaming reader of gzip-compressed tar archives, bounded in everything an archive can make
// its reader do.
//
// The gzip layer (every member, as Go's gzip reader reads them) is inflated here and the tar
// layer is read by libarchive over the inflated bytes. The bounds count bytes as they are
// inflated, before libarchive sees them, so no part of an archive (contents, headers, long names,
// pax records, padding) makes the reader hold or work through more than the limit:
//
//   lib::tgz::Reader r(lib::tgz::MemoryReader(bytes), {.max_inflated = 16 << 20,
//                                                      .max_entries = 4096});
//   if (Error e = r.Open()) return e;             // the gzip header
//   while (true) {
//     auto entry = r.Next();                      // the next tar header
//     if (!entry) return entry.error();
//     if (!*entry) break;                         // end of the archive
//     char buf[16384];
//     for (;;) { auto n = r.Read(buf, sizeof buf); ... }
//   }
//   auto digest = r.Finish();                     // SHA-256 of every raw byte, tail included
//
// What Read hands out counts against the same bound, and an entry whose declared size does not
// fit in what is left of it is refused at its header, before any of it is read. Sparse files
// (GNU 'S', old GNU and pax GNU.sparse headers), whose holes libarchive would hand out as zeros
// up to any declared size, are refused at their header, naming the entry. So a small hostile
// stream costs at most the caps in time and memory, whatever its entries' types.
//
// Gzip members follow one another wherever the input's pieces end. Bytes after a member that
// begin no further member are never inflated: while the tar stream needs more they fail it
// ("gzip: invalid header", as Go's reader does), so a damaged member never silently ends an
// archive early; after the end of the archive (CheckGzipEnd, Finish) they are only digested.
//
// Errors follow Go's texts where Go has one ("EOF", "unexpected EOF", "gzip: invalid header");
// a bound that is reached gives an error of kind errors::kTooLarge ("the archive unpacks to more
// than N bytes", "the archive holds more than N entries"). A Reader belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace tolvo::lib::tgz {

struct Limits {
  // Bytes of the inflated tar stream (headers, padding and contents together).
  uint64_t max_inflated = UINT64_MAX;
  // Tar entries (each header that Next returns).
  uint64_t max_entries = UINT64_MAX;
};

// Reads up to n raw bytes into buf; 0 at the end of the input.
using RawReader = std::function<Result<size_t>(char* buf, size_t n)>;
// From a descriptor (read(2), EINTR retried); the descriptor stays the caller's.
RawReader FdReader(int fd);
// From bytes in memory, which must outlive the reader.
RawReader MemoryReader(std::string_view bytes);

struct Entry {
  std::string name;  // as stored (pax and GNU long names applied)
  // The type flag of the entry's header as stored: '0' regular file ('\0' of old writers too),
  // '1' hard link, '2' symbolic link, '3' character device, '4' block device, '5' directory,
  // '6' fifo, and any other printable byte as it stands ('7' contiguous file, unknown letters);
  // '?' for any other byte and when the header could not be found again (libarchive then took
  // the entry for a regular file).
  char typeflag = '0';
};

class Reader {
 public:
  Reader(RawReader raw, Limits limits);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads and checks the first gzip member's header.
  Error Open();
  // The next entry's header; nullopt at the end of the archive.
  Result<std::optional<Entry>> Next();
  // Up to n bytes of the current entry's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // After the end of the archive: inflates what is left of the gzip stream (within the bound)
  // to its end, so that a stream cut short or damaged after the tar trailer is an error too.
  Error CheckGzipEnd();
  // Reads whatever follows the archive to the end of the input (in pieces of 512 bytes, so that
  // it is bounded by the input) and returns the lower-case hex SHA-256 of every raw byte read.
  Result<std::string> Finish();

  // The inflated bytes so far.
  uint64_t inflated() const;
  // Whether a failure came from the bound on bytes (inflated, handed out or declared).
  bool byte_bound_reached() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::lib::tgz
