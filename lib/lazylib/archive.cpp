// The libarchive functions the tree calls, loaded on first use.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "lib/lazylib/lazylib.h"

namespace {
// The versioned name is what the dynamic loader looks for at run time. All functions below must
// use this one constant: an archive or entry made by one copy of the library may only be handed to
// functions of the same copy.
constexpr const char* kArchive = "libarchive.so.13";
}  // namespace

using Entry = archive_entry;

// Each use defines a function under libarchive's own name, so its return type and parameters must
// agree with archive.h, which is included above; a mismatch in the parameters or return type does
// not compile. The last argument repeats the parameter names in order. Swapping two of the same
// type would still compile, so check that by eye when adding one. The parentheses keep the commas
// inside a list from splitting the macro's arguments.
TOLVO_LAZY_FORWARD(kArchive, archive*, archive_read_new, (void), ())
TOLVO_LAZY_FORWARD(kArchive, int, archive_read_free, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_read_support_filter_gzip, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_read_support_format_tar, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_read_open,
                   (archive * a, void* data, archive_open_callback* open,
                    archive_read_callback* read, archive_close_callback* close),
                   (a, data, open, read, close))
TOLVO_LAZY_FORWARD(kArchive, int, archive_read_open_fd, (archive * a, int fd, size_t block),
                   (a, fd, block))
TOLVO_LAZY_FORWARD(kArchive, int, archive_read_open_memory,
                   (archive * a, const void* buf, size_t size), (a, buf, size))
TOLVO_LAZY_FORWARD(kArchive, int, archive_read_next_header, (archive * a, Entry** e), (a, e))
TOLVO_LAZY_FORWARD(kArchive, la_ssize_t, archive_read_data, (archive * a, void* buf, size_t size),
                   (a, buf, size))
TOLVO_LAZY_FORWARD(kArchive, int, archive_filter_code, (archive * a, int n), (a, n))
TOLVO_LAZY_FORWARD(kArchive, la_int64_t, archive_filter_bytes, (archive * a, int n), (a, n))
TOLVO_LAZY_FORWARD(kArchive, const char*, archive_error_string, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, archive*, archive_write_new, (void), ())
TOLVO_LAZY_FORWARD(kArchive, int, archive_write_free, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_write_close, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_write_add_filter_gzip, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_write_set_format_pax_restricted, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_write_set_format_ustar, (archive * a), (a))
TOLVO_LAZY_FORWARD(kArchive, int, archive_write_open_memory,
                   (archive * a, void* buf, size_t size, size_t* used), (a, buf, size, used))
TOLVO_LAZY_FORWARD(kArchive, int, archive_write_header, (archive * a, Entry* e), (a, e))
TOLVO_LAZY_FORWARD(kArchive, la_ssize_t, archive_write_data,
                   (archive * a, const void* buf, size_t size), (a, buf, size))
TOLVO_LAZY_FORWARD(kArchive, Entry*, archive_entry_new, (void), ())
TOLVO_LAZY_FORWARD(kArchive, void, archive_entry_free, (Entry * e), (e))
TOLVO_LAZY_FORWARD(kArchive, __LA_MODE_T, archive_entry_filetype, (Entry * e), (e))
TOLVO_LAZY_FORWARD(kArchive, const char*, archive_entry_hardlink, (Entry * e), (e))
TOLVO_LAZY_FORWARD(kArchive, const char*, archive_entry_pathname, (Entry * e), (e))
TOLVO_LAZY_FORWARD(kArchive, la_int64_t, archive_entry_size, (Entry * e), (e))
TOLVO_LAZY_FORWARD(kArchive, int, archive_entry_size_is_set, (Entry * e), (e))
TOLVO_LAZY_FORWARD(kArchive, int, archive_entry_sparse_count, (Entry * e), (e))
TOLVO_LAZY_FORWARD(kArchive, void, archive_entry_set_filetype, (Entry * e, unsigned int type),
                   (e, type))
TOLVO_LAZY_FORWARD(kArchive, void, archive_entry_set_pathname, (Entry * e, const char* name),
                   (e, name))
TOLVO_LAZY_FORWARD(kArchive, void, archive_entry_set_perm, (Entry * e, __LA_MODE_T perm), (e, perm))
TOLVO_LAZY_FORWARD(kArchive, void, archive_entry_set_size, (Entry * e, la_int64_t size), (e, size))
TOLVO_LAZY_FORWARD(kArchive, void, archive_entry_set_symlink, (Entry * e, const char* target),
                   (e, target))

// The message is formatted here and handed on as one "%s" argument.
extern "C" void archive_set_error(archive* a, int err, const char* fmt, ...) {
  using Fn = void (*)(archive*, int, const char*, ...);
  // Written out because the macro cannot pass on a `...`. The lookup still happens once, on the
  // first call, and the initialization of a local static is thread-safe.
  static const Fn fn =
      reinterpret_cast<Fn>(tolvo::lib::lazylib::Symbol(kArchive, "archive_set_error"));
  // vsnprintf must not be given a null format, so this case skips the formatting and leaves the
  // null to libarchive.
  if (fmt == nullptr) {
    fn(a, err, nullptr);
    return;
  }
  // Longer messages are cut to 1023 characters and the terminating zero; vsnprintf never writes
  // past the size it is given.
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // The finished text must not serve as the format itself. With fmt "bad name %s" and the argument
  // "50%d", msg is "bad name 50%d"; used as a format, its %d would read an argument that was never
  // passed.
  fn(a, err, "%s", msg);
}
