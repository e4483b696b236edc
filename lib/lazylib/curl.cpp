// The libcurl functions the tree calls, loaded on first use.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename the definitions below
#include <curl/curl.h>

#include <cstdarg>

#include "lib/lazylib/lazylib.h"

namespace {

constexpr const char* kCurl = "libcurl.so.4";

template <class Fn>
Fn Lookup(const char* name) {
  return reinterpret_cast<Fn>(tolvo::lib::lazylib::Symbol(kCurl, name));
}

}  // namespace

TOLVO_LAZY_FORWARD(kCurl, CURLcode, curl_global_init, (long flags), (flags))
TOLVO_LAZY_FORWARD(kCurl, CURL*, curl_easy_init, (void), ())
TOLVO_LAZY_FORWARD(kCurl, void, curl_easy_cleanup, (CURL * h), (h))
TOLVO_LAZY_FORWARD(kCurl, void, curl_easy_reset, (CURL * h), (h))
TOLVO_LAZY_FORWARD(kCurl, CURLcode, curl_easy_perform, (CURL * h), (h))
TOLVO_LAZY_FORWARD(kCurl, const char*, curl_easy_strerror, (CURLcode code), (code))
TOLVO_LAZY_FORWARD(kCurl, void, curl_free, (void* p), (p))
TOLVO_LAZY_FORWARD(kCurl, CURLSH*, curl_share_init, (void), ())
TOLVO_LAZY_FORWARD(kCurl, CURLSHcode, curl_share_cleanup, (CURLSH * s), (s))
TOLVO_LAZY_FORWARD(kCurl, curl_slist*, curl_slist_append, (curl_slist * list, const char* data),
                   (list, data))
TOLVO_LAZY_FORWARD(kCurl, void, curl_slist_free_all, (curl_slist * list), (list))
TOLVO_LAZY_FORWARD(kCurl, CURLU*, curl_url, (void), ())
TOLVO_LAZY_FORWARD(kCurl, void, curl_url_cleanup, (CURLU * u), (u))
TOLVO_LAZY_FORWARD(kCurl, CURLUcode, curl_url_get,
                   (CURLU * u, CURLUPart what, char** part, unsigned int flags),
                   (u, what, part, flags))
TOLVO_LAZY_FORWARD(kCurl, CURLUcode, curl_url_set,
                   (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
                   (u, what, part, flags))

// The variadic functions take exactly one argument after the option, of a type the option's
// number gives (curl.h: CURLOPTTYPE_*): it is read with that type and passed on.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using Fn = CURLcode (*)(CURL*, CURLoption, ...);
  static const Fn fn = Lookup<Fn>("curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = fn(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = fn(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    r = fn(h, option, va_arg(ap, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = fn(h, option, va_arg(ap, curl_off_t));
  } else {
    r = fn(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Every information item is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using Fn = CURLcode (*)(CURL*, CURLINFO, ...);
  static const Fn fn = Lookup<Fn>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  CURLcode r = fn(h, info, va_arg(ap, void*));
  va_end(ap);
  return r;
}

// Sharing options take an int (the data to share), a callback or the callbacks' pointer.
extern "C" CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  using Fn = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);
  static const Fn fn = Lookup<Fn>("curl_share_setopt");
  va_list ap;
  va_start(ap, option);
  CURLSHcode r;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: r = fn(s, option, va_arg(ap, int)); break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC: {
      using Callback = void (*)();
      r = fn(s, option, va_arg(ap, Callback));
      break;
    }
    default: r = fn(s, option, va_arg(ap, void*)); break;
  }
  va_end(ap);
  return r;
}
