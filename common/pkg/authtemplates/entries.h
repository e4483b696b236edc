// The generated table of embedded templates (see embed_gz.cpp).
#pragma once

#include <cstddef>

namespace tolvo::authtemplates::detail {

struct Entry {
  const char* name;
  const unsigned char* gz;  // one gzip member
  size_t gz_size;
};

extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace tolvo::authtemplates::detail
