// The cases every ObjectStore backend passes, as one table run against a fresh, empty store.
//
//   objectstore::FSLocalStore store(dir);
//   testing::RunStoreContract(store, {.keeps_mod_time = true, .sha256 = true});
//
// What differs between backends on purpose is a trait: whether the store keeps the time given
// to PutObject (else the object's time is the service's time of the write, checked against the
// wall clock with a wide margin), whether it reports a SHA-256 digest, and whether it keeps
// entity tags (a store without them always returns the content of a conditional read), and
// whether a listing selects the folder that the prefix names instead of a plain text prefix (a
// store of datastore files: "data/master/discovery-" names no folder and lists nothing,
// "data/master" lists the folder and not "data/master.txt").
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/pkg/object-store/objectstore.h"
#include "lib/digest/sha256.h"

namespace tolvo::testing {

struct StoreTraits {
  bool keeps_mod_time = true;
  bool sha256 = true;
  bool etags = true;
  bool folder_listing = false;
};

inline std::vector<std::string> Names(const objectstore::ListResult& r) {
  std::vector<std::string> out;
  for (const auto& o : r.objects) out.push_back(o.Name);
  return out;
}

// Writes `count` objects "data/master/secrets-NNNNN.tar.gz" from four threads at once, then
// lists "data/master/" in one call: every object is listed, `last` (the greatest name) at the
// end. A count above the service's page size makes the store follow its pages.
inline void ExpectLongListing(objectstore::ObjectStore& store, int count, const std::string& last) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < count; i += 4) {
        char name[64];
        std::snprintf(name, sizeof name, "data/master/secrets-%05d.tar.gz", i);
        const Error e = store.PutObject(name, "p", {});
        EXPECT_FALSE(e) << e.Text();
      }
    });
  }
  for (auto& t : writers) t.join();
  const objectstore::ListResult list = store.ListObjects("data/master/");
  ASSERT_FALSE(list.err) << list.err.Text();
  ASSERT_EQ(list.objects.size(), static_cast<size_t>(count));
  EXPECT_EQ(list.objects.back().Name, last);
}

inline void RunStoreContract(objectstore::ObjectStore& s, const StoreTraits& traits) {
  namespace os = objectstore;
  using std::chrono::seconds;
  const os::TimePoint given(seconds(1600000000));

  // An empty store, and names that match nothing.
  for (const char* prefix : {"", "data/", "nothing/here/"}) {
    auto list = s.ListObjects(prefix);
    EXPECT_FALSE(list.err) << prefix << ": " << list.err.Text();
    EXPECT_TRUE(list.objects.empty()) << prefix;
  }
  EXPECT_TRUE(os::IsNotExist(s.GetObject("data/none").err));
  EXPECT_TRUE(os::IsNotExist(s.GetObjectIfModified("data/none", "x").err));
  EXPECT_TRUE(os::IsNotExist(s.GetObjectInfo("data/none").err));
  EXPECT_TRUE(os::IsNotExist(s.DeleteObject("data/none")));

  // Put, then every way of reading it back.
  const auto before = std::chrono::system_clock::now();
  {
    const Error put = s.PutObject("data/master/manifest.yaml", "hello", given);
    ASSERT_FALSE(put) << put.Text();
  }
  const auto after = std::chrono::system_clock::now();
  auto info = s.GetObjectInfo("data/master/manifest.yaml");
  ASSERT_FALSE(info.err) << info.err.Text();
  ASSERT_TRUE(info.info);
  EXPECT_EQ(info.info->Name, "data/master/manifest.yaml");
  EXPECT_EQ(info.info->Size, 5);
  if (traits.keeps_mod_time) {
    EXPECT_EQ(info.info->ModTime, given);
  } else {
    EXPECT_GE(info.info->ModTime, before - seconds(60));
    EXPECT_LE(info.info->ModTime, after + seconds(60));
  }
  EXPECT_EQ(info.info->SHA256hash, traits.sha256 ? lib::digest::Sha256Hex("hello") : "");
  EXPECT_EQ(info.info->ETag.empty(), !traits.etags);
  EXPECT_EQ(info.info->ETag.find('"'), std::string::npos);

  auto got = s.GetObject("data/master/manifest.yaml");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.content, "hello");
  ASSERT_TRUE(got.info);
  EXPECT_EQ(got.info->Size, 5);
  EXPECT_EQ(got.info->ETag, info.info->ETag);

  // Conditional reads: the current tag is not modified, a stale one gives the content.
  auto same =
      s.GetObjectIfModified("data/master/manifest.yaml", traits.etags ? info.info->ETag : "any");
  EXPECT_FALSE(same.err) << same.err.Text();
  EXPECT_EQ(same.info.has_value(), !traits.etags);
  EXPECT_EQ(same.content, traits.etags ? "" : "hello");
  auto stale = s.GetObjectIfModified("data/master/manifest.yaml", "0123456789abcdef");
  ASSERT_FALSE(stale.err) << stale.err.Text();
  EXPECT_EQ(stale.content, "hello");

  // A replaced object has new content and a new tag.
  ASSERT_FALSE(s.PutObject("data/master/manifest.yaml", "changed", given));
  auto changed = s.GetObjectIfModified("data/master/manifest.yaml", info.info->ETag);
  ASSERT_FALSE(changed.err) << changed.err.Text();
  EXPECT_EQ(changed.content, "changed");
  ASSERT_TRUE(changed.info);
  if (traits.etags) {
    EXPECT_NE(changed.info->ETag, info.info->ETag);
  }
  EXPECT_EQ(changed.info->Size, 7);

  // Listings: byte order of the names, prefixes as plain text prefixes.
  for (const char* n :
       {"data/node/b", "data/master/discovery-master-1.yaml", "data/master/discovery-master-0.yaml",
        "data/master.txt", "data/client/c", "top", "data/node/empty"}) {
    ASSERT_FALSE(s.PutObject(n, std::string(n) == "data/node/empty" ? "" : n, given)) << n;
  }
  // The order of a listing is the backend's (a directory walk, or byte order): compared sorted.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(Names(s.ListObjects(""))),
            (std::vector<std::string>{
                "data/client/c", "data/master.txt", "data/master/discovery-master-0.yaml",
                "data/master/discovery-master-1.yaml", "data/master/manifest.yaml", "data/node/b",
                "data/node/empty", "top"}));
  if (traits.folder_listing) {
    auto none = s.ListObjects("data/master/discovery-");
    EXPECT_FALSE(none.err) << none.err.Text();
    EXPECT_TRUE(none.objects.empty());
    EXPECT_EQ(sorted(Names(s.ListObjects("data/master"))),
              (std::vector<std::string>{"data/master/discovery-master-0.yaml",
                                        "data/master/discovery-master-1.yaml",
                                        "data/master/manifest.yaml"}));
  } else {
    EXPECT_EQ(sorted(Names(s.ListObjects("data/master/discovery-"))),
              (std::vector<std::string>{"data/master/discovery-master-0.yaml",
                                        "data/master/discovery-master-1.yaml"}));
    EXPECT_EQ(s.ListObjects("data/master").objects.size(), 4u);
  }
  for (const auto& o : s.ListObjects("data/node/").objects) {
    EXPECT_EQ(o.Size, o.Name == "data/node/empty" ? 0 : static_cast<int64_t>(o.Name.size()))
        << o.Name;
    EXPECT_EQ(o.SHA256hash.empty(), !traits.sha256) << o.Name;
    EXPECT_EQ(o.ETag.empty(), !traits.etags) << o.Name;
  }
  auto empty = s.GetObject("data/node/empty");
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.content, "");

  // Names the contract refuses, before any backend is asked.
  EXPECT_EQ(s.GetObject("../x").err.Text(),
            "Path error: paths leading to the parent dir are not allowed");
  EXPECT_EQ(s.ListObjects("/abs").err.Text(), "Path error: absolute paths are not allowed");
  EXPECT_EQ(s.PutObject("", "", given).Text(), "Path error: empty object name is not allowed");
  EXPECT_EQ(s.DeleteObject("data/").Text(),
            "Path error: object names ending with a slash are not allowed");

  // Delete removes the object and nothing else.
  ASSERT_FALSE(s.DeleteObject("data/master.txt"));
  EXPECT_TRUE(os::IsNotExist(s.GetObject("data/master.txt").err));
  EXPECT_TRUE(os::IsNotExist(s.DeleteObject("data/master.txt")));
  EXPECT_EQ(s.ListObjects("").objects.size(), 7u);
  EXPECT_FALSE(s.Close());
}

}  // namespace tolvo::testing
