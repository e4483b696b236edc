// For tests: how much heap a piece of code takes, counted through operator new (every
// container's allocations; the C library's own, and aligned new, are not counted). Linking this
// module replaces the binary's operator new and delete with counting ones.
//
//   testheap::Peak peak;
//   ... the code measured ...
//   EXPECT_LT(peak.Bytes(), 32 << 20);
//
// One measure at a time; allocations by other threads during it count too.
#pragma once

#include <cstdint>

namespace tolvo::testheap {

// The bytes in use through operator new now (each block as the allocator sized it).
int64_t InUse();

// Since it was made: the most in use above what was in use then (Bytes), and all the bytes
// allocated, freed or not (Allocated: what copying costs, though each copy is freed at once).
class Peak {
 public:
  Peak();
  int64_t Bytes() const;
  int64_t Allocated() const;

 private:
  int64_t base_;
  int64_t allocated_base_;
};

}  // namespace tolvo::testheap
