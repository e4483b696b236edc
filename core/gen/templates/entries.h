// The table that the build-time tool embed_assets generates (internal to the store).
#pragma once

#include <cstddef>

namespace tolvo::templates::detail {

struct Entry {
  const char* name;  // "templates/..."
  const char* data;
  size_t size;
};

extern const Entry kEntries[];  // sorted by name
extern const size_t kEntryCount;

}  // namespace tolvo::templates::detail
