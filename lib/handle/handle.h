// Owners of C library handles: a std::unique_ptr whose deleter is the library's free function.
//
//   using CurlPtr = handle::Owner<CURL, curl_easy_cleanup>;
//   CurlPtr h(curl_easy_init());
//   if (!h) return ...;        // nothing to free
//   curl_easy_perform(h.get());
//   // curl_easy_cleanup(h) on every path out
//
// The deleter is stateless, so an owner is the size of a pointer; it is called only for a
// handle that is not null, and whatever the free function returns (sd_bus_unref gives back a
// null pointer) is dropped. The owners of the handles the tree uses are declared beside their
// libraries: lib/ossl (OpenSSL), lib/lazylib/{curl,archive,sdbus,udev}.h and lib/fs/fd.h (file
// descriptors). An owner is as thread-safe as the handle it holds: not at all, unless the
// library says so.
#pragma once

#include <memory>

namespace tolvo::lib::handle {

template <class T, auto Free>
struct Deleter {
  void operator()(T* p) const noexcept { (void)Free(p); }
};

template <class T, auto Free>
using Owner = std::unique_ptr<T, Deleter<T, Free>>;

}  // namespace tolvo::lib::handle
