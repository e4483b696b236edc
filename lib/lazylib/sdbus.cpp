// The sd-bus functions of libsystemd the tree calls, loaded on first use.
#include <systemd/sd-bus.h>

#include <cstdarg>

#include "lib/lazylib/lazylib.h"

namespace {
// Passed to each lookup below, so that a bus or message created by one function is used by the
// others of the same loaded library.
constexpr const char* kSystemd = "libsystemd.so.0";
}  // namespace

// The functions in this list take a fixed number of parameters, which is what the macro can
// forward. For the two variadic calls at the end of the file the list holds the forms ending in
// "v", whose va_list is an ordinary argument. Results go back to the caller unchanged, including
// the negative errno values with which sd-bus reports failure.
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_new, (sd_bus * *ret), (ret))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_open_system, (sd_bus * *ret), (ret))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_set_address, (sd_bus * bus, const char* address),
                   (bus, address))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_set_bus_client, (sd_bus * bus, int b), (bus, b))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_start, (sd_bus * bus), (bus))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_is_open, (sd_bus * bus), (bus))
TOLVO_LAZY_FORWARD(kSystemd, sd_bus*, sd_bus_unref, (sd_bus * bus), (bus))
TOLVO_LAZY_FORWARD(kSystemd, sd_bus*, sd_bus_flush_close_unref, (sd_bus * bus), (bus))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_process, (sd_bus * bus, sd_bus_message** r), (bus, r))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_wait, (sd_bus * bus, uint64_t timeout_usec),
                   (bus, timeout_usec))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_request_name,
                   (sd_bus * bus, const char* name, uint64_t flags), (bus, name, flags))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_add_object_vtable,
                   (sd_bus * bus, sd_bus_slot** slot, const char* path, const char* interface,
                    const sd_bus_vtable* vtable, void* userdata),
                   (bus, slot, path, interface, vtable, userdata))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_path_encode,
                   (const char* prefix, const char* id, char** ret_path), (prefix, id, ret_path))
TOLVO_LAZY_FORWARD(kSystemd, void, sd_bus_error_free, (sd_bus_error * e), (e))
TOLVO_LAZY_FORWARD(kSystemd, sd_bus_message*, sd_bus_message_unref, (sd_bus_message * m), (m))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_message_peek_type,
                   (sd_bus_message * m, char* type, const char** contents), (m, type, contents))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_message_read_basic,
                   (sd_bus_message * m, char type, void* p), (m, type, p))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_message_enter_container,
                   (sd_bus_message * m, char type, const char* contents), (m, type, contents))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_message_exit_container, (sd_bus_message * m), (m))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_message_open_container,
                   (sd_bus_message * m, char type, const char* contents), (m, type, contents))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_message_close_container, (sd_bus_message * m), (m))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_message_appendv,
                   (sd_bus_message * m, const char* types, va_list ap), (m, types, ap))
TOLVO_LAZY_FORWARD(kSystemd, int, sd_bus_call_methodv,
                   (sd_bus * bus, const char* destination, const char* path, const char* interface,
                    const char* member, sd_bus_error* ret_error, sd_bus_message** reply,
                    const char* types, va_list ap),
                   (bus, destination, path, interface, member, ret_error, reply, types, ap))

// The variadic forms hand their arguments on as a va_list, as libsystemd's own do.
extern "C" int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  // The arguments are not looked at here: libsystemd reads them as `types` directs, so callers
  // must pass exactly what it names. For example, "su" needs a const char* followed by a uint32_t;
  // a different count or type is undefined behaviour that the compiler does not catch.
  va_list ap;
  va_start(ap, types);
  // Calls the forwarding function defined above, which does the lookup, so this one needs no
  // function pointer of its own.
  int r = sd_bus_message_appendv(m, types, ap);
  // va_end has to run before the function returns, which is why the result is kept in `r`. After
  // the call `ap` has been consumed and must not be read again.
  va_end(ap);
  return r;
}

// Here `types` describes only the arguments of the called method, those after it in the list.
// `ret_error` and `reply` are passed through untouched, and what they receive is the caller's to
// release, with sd_bus_error_free and sd_bus_message_unref.
extern "C" int sd_bus_call_method(sd_bus* bus, const char* destination, const char* path,
                                  const char* interface, const char* member,
                                  sd_bus_error* ret_error, sd_bus_message** reply,
                                  const char* types, ...) {
  va_list ap;
  // va_start must name the last parameter before the `...`; a parameter added after `types` would
  // have to be named here instead.
  va_start(ap, types);
  int r =
      sd_bus_call_methodv(bus, destination, path, interface, member, ret_error, reply, types, ap);
  va_end(ap);
  return r;
}
