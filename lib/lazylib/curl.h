// Owners of libcurl's handles (lib/handle), for the functions curl.cpp forwards.
#pragma once

#include <curl/curl.h>

#include "lib/handle/handle.h"

namespace tolvo::lib::lazylib {

using CurlPtr = handle::Owner<CURL, curl_easy_cleanup>;
using CurlSharePtr = handle::Owner<CURLSH, curl_share_cleanup>;
using CurlUrlPtr = handle::Owner<CURLU, curl_url_cleanup>;
// Text libcurl allocated for the caller (curl_url_get).
using CurlStringPtr = handle::Owner<char, curl_free>;
// A header list, freed with every entry on it.
using CurlListPtr = handle::Owner<curl_slist, curl_slist_free_all>;

// Adds a copy of `line` to the end of the list; false (the list unchanged) when out of memory.
inline bool Append(CurlListPtr& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();  // the same list, or a new one when it was empty
  list.reset(head);
  return true;
}

}  // namespace tolvo::lib::lazylib
