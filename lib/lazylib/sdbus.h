// Owners of sd-bus handles (lib/handle), for the functions sdbus.cpp forwards.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdlib>

#include "lib/handle/handle.h"

namespace tolvo::lib::lazylib {

using SdBusPtr = handle::Owner<sd_bus, sd_bus_unref>;
// A connection that sends what it has queued before it closes.
using SdBusFlushingPtr = handle::Owner<sd_bus, sd_bus_flush_close_unref>;
using SdBusMessagePtr = handle::Owner<sd_bus_message, sd_bus_message_unref>;

namespace detail {
inline void FreeText(char* s) { std::free(s); }
}  // namespace detail
// Text sd-bus allocated with malloc for the caller (sd_bus_path_encode).
using SdBusTextPtr = handle::Owner<char, detail::FreeText>;

// An sd_bus_error that frees its name and message when it goes. Not copyable.
class SdBusError {
 public:
  SdBusError() = default;
  ~SdBusError() { sd_bus_error_free(&error_); }
  SdBusError(const SdBusError&) = delete;
  SdBusError& operator=(const SdBusError&) = delete;

  sd_bus_error* get() { return &error_; }
  const sd_bus_error& operator*() const { return error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace tolvo::lib::lazylib
