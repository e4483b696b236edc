#include "testing/heap/heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> in_use{0};
std::atomic<int64_t> peak{0};
std::atomic<int64_t> allocated{0};

}  // namespace

// Kept out of line: a free() inlined where a new was called looks to GCC like a mismatched
// pair. The array and nothrow forms are replaced too, each calling these: the library's own
// would (std::stable_sort's buffer is a nothrow new), but a sanitizer's runtime brings its own,
// whose blocks would then reach the free() below.
__attribute__((noinline)) void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  allocated.fetch_add(size, std::memory_order_relaxed);
  const int64_t now = in_use.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& nt) noexcept { return operator new(n, nt); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace tolvo::testheap {

int64_t InUse() { return in_use.load(std::memory_order_relaxed); }

Peak::Peak() : base_(InUse()), allocated_base_(allocated.load(std::memory_order_relaxed)) {
  peak.store(base_, std::memory_order_relaxed);
}

int64_t Peak::Bytes() const { return peak.load(std::memory_order_relaxed) - base_; }

int64_t Peak::Allocated() const {
  return allocated.load(std::memory_order_relaxed) - allocated_base_;
}

}  // namespace tolvo::testheap
