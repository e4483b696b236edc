// The forwarding functions against the real libraries: each kind of variadic argument reaches
// libcurl intact, libarchive's formatted error, an sd-bus helper; a missing library or function
// ends the process with status 2 and says which.
#define CURL_DISABLE_TYPECHECK
#include "lib/lazylib/lazylib.h"

#include <archive.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string>

#include "lib/fs/tempdir.h"
#include "lib/lazylib/archive.h"
#include "lib/lazylib/curl.h"
#include "lib/lazylib/sdbus.h"

namespace tolvo::lib::lazylib {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(LazyLib, CurlOptionKindsArriveIntact) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  fs::TempDir dir("lazylib-test");
  const std::string url = "file://" + dir.Write("data", "0123456789");
  struct Case {
    const char* name;
    curl_off_t resume_from;  // an off_t option
    long nobody;             // a long option
    CURLcode want;
    std::string want_body;
  } cases[] = {
      {"whole file", 0, 0, CURLE_OK, "0123456789"},
      {"from an offset", 4, 0, CURLE_OK, "456789"},
      {"past the end", 11, 0, CURLE_BAD_DOWNLOAD_RESUME, ""},
      {"no body", 0, 1, CURLE_OK, ""},
  };
  for (const auto& c : cases) {
    CurlPtr h(curl_easy_init());
    ASSERT_NE(h.get(), nullptr);
    std::string body;
    ASSERT_EQ(curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h.get(), CURLOPT_RESUME_FROM_LARGE, c.resume_from), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(h.get(), CURLOPT_NOBODY, c.nobody), CURLE_OK);
    curl_blob blob{const_cast<char*>(""), 0, CURL_BLOB_COPY};
    ASSERT_EQ(curl_easy_setopt(h.get(), CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(h.get()), c.want) << c.name;
    EXPECT_EQ(body, c.want_body) << c.name;
    curl_off_t got = -1;
    ASSERT_EQ(curl_easy_getinfo(h.get(), CURLINFO_SIZE_DOWNLOAD_T, &got), CURLE_OK);
    EXPECT_EQ(got, static_cast<curl_off_t>(c.want_body.size())) << c.name;
  }
  EXPECT_STREQ(curl_easy_strerror(CURLE_BAD_DOWNLOAD_RESUME), "Couldn't resume download");

  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, 999), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, nullptr), CURLSHE_OK);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
}

TEST(LazyLib, ArchiveErrorIsFormattedOnce) {
  ArchiveReaderPtr a(archive_read_new());
  ASSERT_NE(a.get(), nullptr);
  archive_set_error(a.get(), 22, "entry %d of %s is %s", 7, "x.tgz", "100% wrong");
  EXPECT_STREQ(archive_error_string(a.get()), "entry 7 of x.tgz is 100% wrong");
}

TEST(LazyLib, SdBusHelper) {
  char* path = nullptr;
  ASSERT_GE(sd_bus_path_encode("/org/freedesktop/systemd1/unit", "docker.service", &path), 0);
  SdBusTextPtr owner(path);
  EXPECT_STREQ(path, "/org/freedesktop/systemd1/unit/docker_2eservice");
}

// The lookup finds the library's own function, not a definition of the same name here.
TEST(LazyLib, LooksInTheLibraryOnly) {
  void* fn = Symbol("libcurl.so.4", "curl_easy_init");
  ASSERT_NE(fn, nullptr);
  EXPECT_NE(fn, reinterpret_cast<void*>(&curl_easy_init));
}

TEST(LazyLibDeathTest, MissingLibraryOrFunctionEndsWithTwo) {
  EXPECT_EXIT(Symbol("libtolvo-missing.so.1", "f"), ::testing::ExitedWithCode(2),
              "cannot load f from libtolvo-missing.so.1: .*No such file");
  EXPECT_EXIT(Symbol("libcurl.so.4", "curl_no_such_function"), ::testing::ExitedWithCode(2),
              "cannot load curl_no_such_function from libcurl.so.4: .*undefined symbol");
}

}  // namespace
}  // namespace tolvo::lib::lazylib
