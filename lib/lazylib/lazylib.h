// Shared libraries loaded on first use instead of at start-up.
//
// libcurl, libarchive and libsystemd bring about forty more shared libraries with them (TLS
// stacks, Kerberos, LDAP, ICU, compressors), and libudev is one more that few runs need.
// Linked the usual way, every start of the executable maps and relocates all of them, which
// costs a one-shot command such as `tolvo version` most of its run time, though it calls none
// of them. Instead, this module defines the C functions of theirs that the tree calls
// (curl.cpp, archive.cpp, sdbus.cpp, udev.cpp), and each definition loads the real library and
// looks the function up the first time it is called. Callers include the libraries' own headers and
// call them as usual; a target that calls them links tolvo_lazylib and the header-only targets
// tolvo_headers_curl, tolvo_headers_archive, tolvo_headers_systemd or tolvo_headers_libudev
// (declared in the top CMakeLists.txt), never the libraries themselves.
//
// A function the tree starts to call must be added to its library's file; the link fails with
// an undefined reference until it is. Only functions are forwarded: code that needs a library's
// data (sd-bus object vtables name `sd_bus_object_vtable_format`) links the library itself, as
// the fake system bus of the utils tests does; the forwarding functions then find the same
// library already loaded.
//
// A library or function that cannot be found ends the process with status 2 and a message on
// standard error naming both: the executable cannot do without them, and before this it did
// not start at all without them. Loading is thread-safe; a loaded library is never unloaded.
#pragma once

namespace tolvo::lib::lazylib {

// The address of the function `name` in the shared library `soname` ("libcurl.so.4"), loading
// the library on the first call. Looks in that library and its dependencies only, so a
// definition of the same name in the executable (the forwarding ones below) is never found.
void* Symbol(const char* soname, const char* name) noexcept;

}  // namespace tolvo::lib::lazylib

// Defines the C function `name` with the parameter list `params` that calls the same function
// of `soname` with `args`, looked up once.
//   TOLVO_LAZY_FORWARD("libz.so.1", const char*, zlibVersion, (void), ())
#define TOLVO_LAZY_FORWARD(soname, ret, name, params, args)                                  \
  extern "C" ret name params {                                                               \
    using Fn = ret(*) params;                                                                \
    static const Fn fn = reinterpret_cast<Fn>(::tolvo::lib::lazylib::Symbol(soname, #name)); \
    return fn args;                                                                          \
  }
