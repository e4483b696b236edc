// Owners of libarchive's handles (lib/handle), for the functions archive.cpp forwards.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "lib/handle/handle.h"

namespace tolvo::lib::lazylib {

// archive_read_free and archive_write_free also close an archive still open (a writer writes
// its trailer then).
using ArchiveReaderPtr = handle::Owner<archive, archive_read_free>;
using ArchiveWriterPtr = handle::Owner<archive, archive_write_free>;
using ArchiveEntryPtr = handle::Owner<archive_entry, archive_entry_free>;

}  // namespace tolvo::lib::lazylib
