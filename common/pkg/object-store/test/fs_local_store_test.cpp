#include "common/pkg/object-store/fs_local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "lib/clock/fake.h"
#include "lib/digest/sha256.h"
#include "lib/fs/tempdir.h"
#include "testing/storecontract/store_contract.h"

namespace tolvo::objectstore {
namespace {

using namespace std::chrono_literals;

class FSLocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    base_ = dir_ + "/store";
    ::mkdir(base_.c_str(), 0700);
  }

  static mode_t ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void WriteRaw(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  std::vector<std::string> Entries(const std::string& d) {
    std::vector<std::string> out;
    if (DIR* dp = ::opendir(d.c_str())) {
      while (auto* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(dp);
    }
    return out;
  }

  lib::fs::TempDir tmp_{"fsstore"};
  std::string dir_, base_;
  lib::clock::FakeClock clock_;
  FileCache cache_{&clock_};
};

TEST_F(FSLocalStoreTest, PassesTheStoreContract) {
  FSLocalStore s(base_, &cache_);
  testing::RunStoreContract(s, {.keeps_mod_time = true, .sha256 = true});
}

TEST_F(FSLocalStoreTest, PutCreatesPrivateDirsAndKeepsTime) {
  FSLocalStore s(base_, &cache_);
  EXPECT_TRUE(s.ListObjects("").objects.empty());
  EXPECT_FALSE(s.ListObjects("").err);
  const TimePoint t = TimePoint(std::chrono::seconds(1600000000) + 123456789ns);
  ASSERT_FALSE(s.PutObject("data/master/manifest.yaml", "hello", t));
  EXPECT_EQ(ModeOf(base_ + "/data"), 0700u);
  EXPECT_EQ(ModeOf(base_ + "/data/master"), 0700u);
  EXPECT_EQ(ModeOf(base_ + "/data/master/manifest.yaml"), 0600u);
  auto info = s.GetObjectInfo("data/master/manifest.yaml");
  ASSERT_FALSE(info.err) << info.err.Text();
  EXPECT_EQ(info.info->ModTime, t);
  EXPECT_EQ(info.info->Size, 5);
  EXPECT_EQ(info.info->SHA256hash, lib::digest::Sha256Hex("hello"));
  EXPECT_EQ(info.info->ETag, info.info->SHA256hash);
  auto nm = s.GetObjectIfModified("data/master/manifest.yaml", info.info->ETag);
  EXPECT_FALSE(nm.info);
  EXPECT_FALSE(nm.err);
  ASSERT_FALSE(s.PutObject("data/master/manifest.yaml", "other", t));
  EXPECT_EQ(s.GetObject("data/master/manifest.yaml").content, "other");
  EXPECT_EQ(Entries(base_ + "/data/master").size(), 1u);
}

TEST_F(FSLocalStoreTest, TemporariesAndDirectoriesAreHidden) {
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("data/master/a", "1", {}));
  WriteRaw(base_ + "/data/master/~tmpa12345", "partial");
  auto list = s.ListObjects("data/");
  ASSERT_FALSE(list.err);
  ASSERT_EQ(list.objects.size(), 1u);
  EXPECT_EQ(list.objects[0].Name, "data/master/a");
  EXPECT_TRUE(IsNotExist(s.GetObject("data/master/~tmpa12345").err));
  EXPECT_TRUE(s.GetObject("data/master/~tmpa12345").err.SameAs(ErrNotExist()));
  EXPECT_TRUE(s.GetObjectInfo("data/master").err.SameAs(ErrNotExist()));
  auto missing = s.GetObject("data/master/none");
  EXPECT_TRUE(IsNotExist(missing.err));
  EXPECT_EQ(missing.err.Text(), "stat " + base_ + "/data/master/none: no such file or directory");
  EXPECT_TRUE(IsNotExist(s.DeleteObject("data/master/none")));
  EXPECT_EQ(s.GetObject("../x").err.Text(),
            "Path error: paths leading to the parent dir are not allowed");
}

TEST_F(FSLocalStoreTest, ListingOrderAndPrefixes) {
  FSLocalStore s(base_, &cache_);
  for (const char* n :
       {"data/node/b", "data/master/discovery-master-1.yaml", "data/master/discovery-master-0.yaml",
        "data/master.txt", "data/client/c", "top"}) {
    ASSERT_FALSE(s.PutObject(n, n, {}));
  }
  std::vector<std::string> names;
  for (auto& o : s.ListObjects("").objects) names.push_back(o.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"data/client/c", "data/master/discovery-master-0.yaml",
                                             "data/master/discovery-master-1.yaml",
                                             "data/master.txt", "data/node/b", "top"}));
  names.clear();
  for (auto& o : s.ListObjects("data/master/discovery-").objects) names.push_back(o.Name);
  EXPECT_EQ(names.size(), 2u);
  names.clear();
  for (auto& o : s.ListObjects("data/master").objects) names.push_back(o.Name);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(s.ListObjects("nothing/here/").objects.empty());
  EXPECT_FALSE(s.ListObjects("nothing/here/").err);
}

TEST_F(FSLocalStoreTest, CacheLifetime) {
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("o", "aaaa", TimePoint(std::chrono::seconds(1000))));
  EXPECT_FALSE(s.ReadsFromMemory("o"));  // never loaded
  EXPECT_EQ(s.GetObject("o").content, "aaaa");
  // Reads come from memory until the next lookup must stat the file.
  EXPECT_TRUE(s.ReadsFromMemory("o"));
  EXPECT_FALSE(s.ReadsFromMemory("/o"));
  EXPECT_FALSE(s.ReadsFromMemory("other"));
  const std::string path = base_ + "/o";
  // Same size and time behind the store's back: seen only after 15 s.
  WriteRaw(path, "bbbb");
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  clock_.Advance(1s);
  EXPECT_FALSE(s.ReadsFromMemory("o"));
  EXPECT_EQ(s.GetObject("o").content, "aaaa");
  clock_.Advance(14100ms);
  EXPECT_EQ(s.GetObject("o").content, "bbbb");
  // A size change is seen from 500 ms after the load, not before.
  WriteRaw(path, "cc");
  clock_.Advance(400ms);
  EXPECT_EQ(s.GetObject("o").content, "bbbb");
  clock_.Advance(200ms);
  EXPECT_EQ(s.GetObject("o").content, "cc");
  // A delete drops the entry.
  ASSERT_FALSE(s.DeleteObject("o"));
  EXPECT_FALSE(s.ReadsFromMemory("o"));
  EXPECT_TRUE(IsNotExist(s.GetObject("o").err));
}

// A check that finds the file unchanged makes the entry fresh again, so that reads between two
// checks come from memory (a server answers them on its I/O thread); a reload that reads the
// same bytes keeps the buffer that readers may still hold.
TEST_F(FSLocalStoreTest, UnchangedFileIsServedFromMemoryAfterEachCheck) {
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("o", "aaaa", TimePoint(std::chrono::seconds(1000))));
  auto first = s.GetObjectShared("o");
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_TRUE(first.content);
  EXPECT_EQ(*first.content, "aaaa");
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(FileCache::kStatInterval + 100ms);
    EXPECT_FALSE(s.ReadsFromMemory("o")) << i;  // the check is due
    EXPECT_EQ(s.GetObject("o").content, "aaaa") << i;
    EXPECT_TRUE(s.ReadsFromMemory("o")) << i;  // and done
  }
  clock_.Advance(FileCache::kContentLifetime);
  auto reloaded = s.GetObjectShared("o");
  ASSERT_TRUE(reloaded.content);
  EXPECT_EQ(reloaded.content.get(), first.content.get());
  EXPECT_TRUE(s.ReadsFromMemory("o"));
  // Changed behind the store's back after a check: seen at the next one.
  WriteRaw(base_ + "/o", "bbbbb");
  EXPECT_EQ(s.GetObject("o").content, "aaaa");
  clock_.Advance(FileCache::kStatInterval + 100ms);
  EXPECT_EQ(s.GetObject("o").content, "bbbbb");
  EXPECT_EQ(*first.content, "aaaa");  // what a reader holds never changes
}

// A write that lands while a load of the same file is under way (the load read the file before
// the write's rename): the load's caller may see the old content, as any read that overlaps a
// write may, but the cache does not keep it, so the next read sees the write at once and not a
// stat interval later. The clock stands still: without the rule the old entry would be served.
TEST_F(FSLocalStoreTest, AWriteDuringALoadIsNotHiddenByIt) {
  FSLocalStore s(base_, &cache_);
  const TimePoint t(std::chrono::seconds(1000));
  ASSERT_FALSE(s.PutObject("o", "old", t));
  ASSERT_FALSE(s.PutObject("other", "x", t));
  int loads = 0;
  cache_.LoadSeam = [&](const std::string& path) {
    if (path == base_ + "/o" && loads++ == 0) ASSERT_FALSE(s.PutObject("o", "new", t));
  };
  EXPECT_EQ(s.GetObject("o").content, "old");
  EXPECT_FALSE(s.ReadsFromMemory("o"));
  EXPECT_EQ(s.GetObject("o").content, "new");
  EXPECT_TRUE(s.ReadsFromMemory("o"));
  // A load with no drop since it began keeps its entry.
  EXPECT_EQ(s.GetObject("other").content, "x");
  EXPECT_TRUE(s.ReadsFromMemory("other"));
  EXPECT_EQ(loads, 2);
  cache_.LoadSeam = nullptr;
}

// The temporary of an object whose last element has the longest length a file name may have
// fits as well; an element longer than that is no object: refused by a put, not-exist to reads.
TEST_F(FSLocalStoreTest, LongNameElements) {
  FSLocalStore s(base_, &cache_);
  const std::string longest(255, 'l');
  ASSERT_FALSE(s.PutObject("data/master/" + longest, "x", {}));
  EXPECT_EQ(s.GetObject("data/master/" + longest).content, "x");
  ASSERT_FALSE(s.PutObject("data/master/" + longest, "y", {}));
  EXPECT_EQ(Entries(base_ + "/data/master"), std::vector<std::string>{longest});
  for (const std::string& name :
       {"data/master/" + std::string(256, 'l'), "data/" + std::string(9000, 'e') + "/x"}) {
    EXPECT_TRUE(s.Admits(name).SameAs(FSLocalStore::ErrOverlongElement())) << name.size();
    EXPECT_TRUE(s.PutObject(name, "x", {}).SameAs(FSLocalStore::ErrOverlongElement()));
    EXPECT_TRUE(IsNotExist(s.GetObject(name).err)) << s.GetObject(name).err.Text();
    EXPECT_TRUE(IsNotExist(s.GetObjectInfo(name).err));
  }
}

// A file replaced by a rename behind the store's back is seen after 500 ms even with the same
// size and modification time (as another process's store writes it).
TEST_F(FSLocalStoreTest, ReplacedFileIsSeenWithSameSizeAndTime) {
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("o", "aaaa", TimePoint(std::chrono::seconds(1000))));
  EXPECT_EQ(s.GetObject("o").content, "aaaa");
  FileCache other_cache;
  ASSERT_FALSE(FSLocalStore(base_, &other_cache)
                   .PutObject("o", "bbbb", TimePoint(std::chrono::seconds(1000))));
  clock_.Advance(600ms);
  EXPECT_EQ(s.GetObject("o").content, "bbbb");
}

TEST_F(FSLocalStoreTest, FailedWriteKeepsOldObjectAndNoTemporary) {
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("data/x", "old", {}));
  // A file size limit makes the write fail as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old_limit;
  lim.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  Error e = s.PutObject("data/x", std::string(4096, 'n'), {});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("write"), std::string::npos) << e.Text();
  EXPECT_EQ(s.GetObject("data/x").content, "old");
  EXPECT_EQ(Entries(base_ + "/data"), std::vector<std::string>{"x"});
}

// A batch in flight when the store directory is moved away (after its temporaries were
// written, before they are renamed): the writes fail and the moved directory keeps no
// temporary; the objects written before are as they were.
TEST_F(FSLocalStoreTest, StoreMovedMidWriteKeepsNoTemporary) {
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("data/master/a", "old", {}));
  const std::string moved = dir_ + "/moved";
  s.CommitSeam.at = [&](lib::fs::CommitSeam::Step step, size_t) {
    if (step == lib::fs::CommitSeam::Step::kSynced) {
      ASSERT_EQ(::rename(base_.c_str(), moved.c_str()), 0);
    }
  };
  auto errs = s.PutObjects({{"data/master/a", "new", {}}, {"data/node/b", "2", {}}});
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_TRUE(errs[0]);
  EXPECT_TRUE(errs[1]);
  EXPECT_EQ(Entries(moved + "/data/master"), std::vector<std::string>{"a"});
  EXPECT_EQ(Entries(moved + "/data/node"), std::vector<std::string>{});
  std::ifstream kept(moved + "/data/master/a");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"moved"});
}

TEST_F(FSLocalStoreTest, DeleteRemovesEmptyDirectoriesOnly) {
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("d/e/f", "1", {}));
  EXPECT_TRUE(s.DeleteObject("d/e"));
  ASSERT_FALSE(s.DeleteObject("d/e/f"));
  EXPECT_FALSE(s.DeleteObject("d/e"));
}

// A base directory that went away (an unmounted share, a moved directory) is an error of every
// operation: never an empty listing or a missing object, and a put does not make it again. A
// directory below the base that does not exist yet still lists as empty.
TEST_F(FSLocalStoreTest, MissingBaseDirectoryIsAnError) {
  const std::string missing =
      "The secret store directory \"" + base_ + "\" is missing (an unmounted or moved directory?)";
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("data/master/a", "1", {}));
  ASSERT_EQ(s.GetObject("data/master/a").content, "1");
  EXPECT_FALSE(s.ListObjects("data/client/").err);
  EXPECT_TRUE(s.ListObjects("data/client/").objects.empty());
  const std::string moved = dir_ + "/moved";
  for (const char* how : {"renamed away", "replaced by a file"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(::rename(base_.c_str(), moved.c_str()), 0);
    if (std::string(how) == "replaced by a file") WriteRaw(base_, "not a directory");
    const std::string want =
        std::string(how) == "renamed away"
            ? missing
            : "The secret store directory \"" + base_ + "\" is not a directory";
    clock_.Advance(FileCache::kContentLifetime + 1s);  // past every kept entry
    for (const char* prefix : {"", "data/", "data/master/", "data/client/"}) {
      auto list = s.ListObjects(prefix);
      EXPECT_EQ(list.err.Text(), want) << prefix;
      EXPECT_FALSE(IsNotExist(list.err)) << prefix;
      EXPECT_TRUE(list.objects.empty()) << prefix;
    }
    for (const char* name : {"data/master/a", "data/node/check"}) {
      EXPECT_EQ(s.GetObject(name).err.Text(), want) << name;
      EXPECT_FALSE(IsNotExist(s.GetObject(name).err)) << name;
      EXPECT_EQ(s.GetObjectInfo(name).err.Text(), want) << name;
      EXPECT_EQ(s.GetObjectShared(name).err.Text(), want) << name;
    }
    EXPECT_EQ(s.PutObject("data/master/b", "2", {}).Text(), want);
    auto batch = s.PutObjects({{"data/master/c", "3", {}}, {"data/node/d", "4", {}}});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].Text(), want);
    EXPECT_EQ(batch[1].Text(), want);
    EXPECT_EQ(s.DeleteObject("data/master/a").Text(), want);
    // Nothing was made in the base directory's place.
    if (std::string(how) == "renamed away") {
      EXPECT_EQ(Entries(dir_), std::vector<std::string>{"moved"});
    } else {
      ASSERT_EQ(::unlink(base_.c_str()), 0);
    }
    ASSERT_EQ(::rename(moved.c_str(), base_.c_str()), 0);
    EXPECT_EQ(s.GetObject("data/master/a").content, "1");
    EXPECT_EQ(s.ListObjects("").objects.size(), 1u);
  }
}

// Writes and deletes of names that are no object's are refused and touch nothing, inside the
// base directory or beside it.
TEST_F(FSLocalStoreTest, WritesStayInsideTheStore) {
  const std::string empty = "Path error: empty object name is not allowed";
  const std::string slash = "Path error: object names ending with a slash are not allowed";
  const std::string tmp = "Path error: names whose last element begins with ~tmp are reserved";
  struct Case {
    std::string name;
    bool base_exists;
    std::string put, del;  // the refusals
  } cases[] = {
      {"", false, empty, empty},
      {"", true, empty, empty},
      {"data/master/", false, slash, slash},
      {"data/master/", true, slash, slash},
      {"data/master/~tmpmanifest.yaml42", true, tmp, ""},
  };
  for (const auto& c : cases) {
    std::system(("rm -rf '" + base_ + "'").c_str());
    if (c.base_exists) {
      ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
    }
    FSLocalStore s(base_, &cache_);
    EXPECT_EQ(s.PutObject(c.name, "x", {}).Text(), c.put) << c.name;
    EXPECT_EQ(s.Admits(c.name).Text(), c.put) << c.name;
    if (!c.del.empty()) {
      EXPECT_EQ(s.DeleteObject(c.name).Text(), c.del) << c.name;
    }
    EXPECT_EQ(Entries(dir_),
              c.base_exists ? std::vector<std::string>{"store"} : std::vector<std::string>{})
        << c.name;
    if (c.base_exists) {
      struct stat st;
      ASSERT_EQ(::stat(base_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;  // still a directory, and empty
      EXPECT_TRUE(Entries(base_).empty()) << c.name;
    }
    // Later writes below the name still work where the base directory exists; the store never
    // makes the base directory itself.
    if (c.base_exists) {
      ASSERT_FALSE(s.PutObject("data/master/manifest.yaml", "m", {})) << c.name;
    } else {
      EXPECT_TRUE(s.PutObject("data/master/manifest.yaml", "m", {})) << c.name;
      EXPECT_TRUE(Entries(dir_).empty()) << c.name;
    }
  }
}

// A file that cannot be served as an object is left out of listings and reported once; the
// listing goes on with the other objects.
TEST_F(FSLocalStoreTest, ListingLeavesOutStrayFiles) {
  std::vector<std::string> notes;
  SetSkippedObjectReporter([&](const std::string& note) { notes.push_back(note); });
  FSLocalStore s(base_, &cache_);
  ASSERT_FALSE(s.PutObject("data/master/a", "1", {}));
  ASSERT_FALSE(s.PutObject("data/master/z", "2", {}));
  WriteRaw(base_ + "/data/master/tab\tname", "stray");
  ASSERT_EQ(::mkfifo((base_ + "/data/master/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (base_ + "/data/master/dangling").c_str()), 0);
  for (int pass = 0; pass < 2; ++pass) {
    auto list = s.ListObjects("data/");
    ASSERT_FALSE(list.err) << list.err.Text();
    std::vector<std::string> names;
    for (auto& o : list.objects) names.push_back(o.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"data/master/a", "data/master/z"}));
  }
  ASSERT_EQ(notes.size(), 1u);  // the special file and the dangling link read as not-exist
  EXPECT_EQ(notes[0],
            "Object store listing skips the file \"" + base_ +
                "/data/master/tab\\tname\": Path error: control characters are not allowed");
  EXPECT_TRUE(IsNotExist(s.GetObject("data/master/fifo").err));
  EXPECT_TRUE(IsNotExist(s.GetObject("data/master/dangling").err));
  SetSkippedObjectReporter(nullptr);
}

// Listings check a directory's times rather than each object's once the directory has been
// checked per file and has not changed recently: renames and removals are seen at once, a file
// rewritten in place at the latest when its content lifetime ends, a link's target as before.
TEST_F(FSLocalStoreTest, ListingValidatesPerDirectory) {
  lib::clock::FakeClock clock(std::chrono::system_clock::now());
  FileCache cache(&clock);
  FSLocalStore s(base_, &cache);
  ASSERT_FALSE(s.PutObject("data/master/a", "aaaa", {}));
  ASSERT_FALSE(s.PutObject("data/master/b", "bbbb", {}));
  ASSERT_FALSE(s.PutObject("data/node/c", "cccc", {}));
  WriteRaw(dir_ + "/target", "link");
  ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (base_ + "/data/node/link").c_str()), 0);
  auto listing = [&] {
    auto l = s.ListObjects("data/");
    EXPECT_FALSE(l.err) << l.err.Text();
    std::map<std::string, std::string> out;
    for (auto& o : l.objects) out[o.Name] = o.SHA256hash;
    return out;
  };
  const std::string master = base_ + "/data/master";
  auto rename_in = [&](const std::string& name, const std::string& content) {
    WriteRaw(dir_ + "/staged", content);
    ASSERT_EQ(::rename((dir_ + "/staged").c_str(), (base_ + "/" + name).c_str()), 0);
  };

  // Changed within the recent-change margin: checked per file, a size change is seen after 500 ms.
  EXPECT_EQ(listing().at("data/master/a"), lib::digest::Sha256Hex("aaaa"));
  WriteRaw(master + "/a", "aaaaa");
  clock.Advance(600ms);
  EXPECT_EQ(listing().at("data/master/a"), lib::digest::Sha256Hex("aaaaa"));

  // Past the margin: this listing checks each file and keeps the directories.
  clock.Advance(FileCache::kRecentChange + 1s);
  auto first = listing();
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first.at("data/node/link"), lib::digest::Sha256Hex("link"));

  // Renames, removals and additions change the directory and are seen by the next listing.
  rename_in("data/master/a", "AAAAA");
  ASSERT_EQ(::unlink((master + "/b").c_str()), 0);
  rename_in("data/master/d", "dddd");
  auto second = listing();
  EXPECT_EQ(second.at("data/master/a"), lib::digest::Sha256Hex("AAAAA"));
  EXPECT_EQ(second.count("data/master/b"), 0u);
  EXPECT_EQ(second.at("data/master/d"), lib::digest::Sha256Hex("dddd"));
  EXPECT_EQ(second.size(), 4u);

  // Rewritten in place in a kept directory: listings see it once a lookup has noticed it, or
  // when the content lifetime of the kept entry ends. A link's target is looked up every time.
  WriteRaw(base_ + "/data/node/c", "c");
  WriteRaw(dir_ + "/target", "linked");
  clock.Advance(600ms);
  auto third = listing();
  EXPECT_EQ(third.at("data/node/c"), lib::digest::Sha256Hex("cccc"));
  EXPECT_EQ(third.at("data/node/link"), lib::digest::Sha256Hex("linked"));
  EXPECT_EQ(s.GetObject("data/node/c").content, "c");
  EXPECT_EQ(listing().at("data/node/c"), lib::digest::Sha256Hex("c"));
  WriteRaw(base_ + "/data/node/c", "cc");
  clock.Advance(600ms);
  EXPECT_EQ(listing().at("data/node/c"), lib::digest::Sha256Hex("c"));
  clock.Advance(FileCache::kContentLifetime);
  EXPECT_EQ(listing().at("data/node/c"), lib::digest::Sha256Hex("cc"));

  // A put or delete through the store is seen at once.
  ASSERT_FALSE(s.PutObject("data/node/c", "put", {}));
  EXPECT_EQ(listing().at("data/node/c"), lib::digest::Sha256Hex("put"));
  ASSERT_FALSE(s.DeleteObject("data/node/c"));
  EXPECT_EQ(listing().count("data/node/c"), 0u);
}

TEST_F(FSLocalStoreTest, ConcurrentPutGetList) {
  FSLocalStore s(base_);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string name = "data/shared/" + std::to_string(i % 5);
        const std::string content =
            std::string(static_cast<size_t>(t + 1), static_cast<char>('a' + t));
        if (s.PutObject(name, content, {})) ++failures;
        auto g = s.GetObject(name);
        if (g.err) {
          ++failures;
        } else if (g.info->SHA256hash != lib::digest::Sha256Hex(g.content)) {
          ++failures;
        }
        auto l = s.ListObjects("data/");
        if (l.err && !IsNotExist(l.err)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Entries(base_ + "/data/shared").size(), 5u);
}

}  // namespace
}  // namespace tolvo::objectstore

namespace tolvo::objectstore {
namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* dp = ::opendir("/proc/self/fd")) {
    while (::readdir(dp) != nullptr) ++n;
    ::closedir(dp);
  }
  return n;
}

// A batch holds a small fixed number of descriptors whatever its size: 2,000 puts over ten
// directories all land under a limit of 64 open files (as a seeder started without the units'
// raised limit has far fewer than the batch's size), and none is left open afterwards.
TEST_F(FSLocalStoreTest, LargeBatchUnderALowOpenFileLimit) {
  FSLocalStore s(base_, &cache_);
  constexpr int kPuts = 2000;
  std::vector<PutRequest> puts;
  for (int i = 0; i < kPuts; ++i) {
    puts.push_back({"data/d" + std::to_string(i % 10) + "/o" + std::to_string(i),
                    "content " + std::to_string(i), TimePoint{std::chrono::seconds(1000 + i)}});
  }
  const size_t before = OpenDescriptors();
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit lim = old_limit;
  lim.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto errs = s.PutObjects(std::move(puts));
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_EQ(errs.size(), static_cast<size_t>(kPuts));
  size_t failed = 0;
  for (const auto& e : errs) failed += e ? 1 : 0;
  EXPECT_EQ(failed, 0u) << errs[0].Text();
  EXPECT_EQ(OpenDescriptors(), before);
  for (int i = 0; i < kPuts; i += 97) {
    const std::string name = "data/d" + std::to_string(i % 10) + "/o" + std::to_string(i);
    auto got = s.GetObjectInfo(name);
    ASSERT_FALSE(got.err) << name << ": " << got.err.Text();
    ASSERT_TRUE(got.info);
    EXPECT_EQ(got.info->ModTime, TimePoint{std::chrono::seconds(1000 + i)}) << name;
    EXPECT_EQ(s.GetObject(name).content, "content " + std::to_string(i));
  }
  for (int d = 0; d < 10; ++d)
    EXPECT_EQ(Entries(base_ + "/data/d" + std::to_string(d)).size(), kPuts / 10u) << d;
}

}  // namespace
}  // namespace tolvo::objectstore
