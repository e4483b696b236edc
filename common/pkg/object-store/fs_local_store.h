// The directory store: every object is one file under a base directory, written atomically
// through a temporary file and a rename; reads go through a process-wide file cache.
//
// Only regular files are objects: a directory or a special file reads as not-exist. A put never
// writes outside the base directory: the empty name, names ending in "/" and the names of its
// temporaries are refused. A listing leaves out, and reports once (SetSkippedObjectReporter),
// the files it cannot serve: names that IsValidRelPath refuses and files that fail to load.
//
// The base directory itself must exist: the store never creates it. A missing base directory
// (an unmounted share, a moved directory) is an error of every operation, never an empty
// store or a missing object, so that a store that blinked cannot pass for one that holds
// nothing (which would start irreversible work, such as a new cluster CA). Whoever provides
// the directory creates it; directories below it are created on demand.
#pragma once

#include <functional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/util/util.h"
#include "lib/clock/clock.h"
#include "lib/fs/fd.h"
#include "lib/fs/fs.h"

namespace tolvo::objectstore {

// Keeps each file's content and digest for 15 s after its load; from 500 ms after the load
// a lookup compares the file's size, modification time and identity (device and inode, so
// that a file replaced by a rename is seen even with the same size and time) and reloads on a
// difference. A check that finds the file unchanged makes the next one due 500 ms later, so
// that the lookups in between are answered from memory. A reload that reads the same bytes
// keeps the buffer it had.
// The lock is held only while the map is consulted or changed.
//
// Listings validate per directory instead of per object: every write through a store is a rename
// and every delete an unlink, so a directory's modification and change times move whenever one
// of its objects is replaced, added or removed. A listing that has checked each regular file of
// a directory keeps the directory's entries with those times; while the times stay the same and
// no kept entry is past its content lifetime, the next listing serves that directory without a
// stat per object. A directory changed within the last kRecentChange is always checked per file,
// since a file system's times may not move between two changes within one clock tick. A file
// rewritten in place behind the store's back (not renamed) is seen by lookups as before, and by
// listings once a lookup has reloaded it (a reload or drop forgets its directory's listing) or
// at the latest when its content lifetime ends. Symbolic links and other special entries
// are looked up on every listing.
class FileCache {
 public:
  static constexpr std::chrono::milliseconds kContentLifetime{15000};
  static constexpr std::chrono::milliseconds kStatInterval{500};

  explicit FileCache(const lib::clock::Clock* clock = nullptr) : clock_(clock) {}

  struct Entry {
    lib::clock::SteadyTime cache_deadline;
    lib::clock::SteadyTime stat_deadline;
    TimePoint mod_time;
    uint64_t dev = 0, ino = 0;  // the file's identity as the stat before the read gave it
    std::string sha256;
    std::shared_ptr<const std::string> content;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  static constexpr std::chrono::seconds kRecentChange{2};

  // The entry of a path, loading or reloading it as needed; `check_now` compares the file's size
  // and time even within the first kStatInterval after its load.
  Result<EntryPtr> Get(const std::string& path, bool check_now = false);
  // True when Get(path) would now return the kept entry without a stat or a read.
  bool Fresh(const std::string& path) const;
  void Drop(const std::string& path);
  size_t size() const;

  // The times a directory had when a listing last checked each of its regular files, with its
  // entries and the cache entries the check gave (null for a file that failed to load).
  struct DirListing {
    struct Stamp {
      uint64_t dev = 0, ino = 0;
      int64_t mtime_ns = 0, ctime_ns = 0;
      bool operator==(const Stamp&) const = default;
    };
    struct Item {
      std::string name;
      util::DirEntry::Kind kind;
      EntryPtr entry;
    };
    Stamp stamp;
    std::vector<Item> items;
  };
  using DirListingPtr = std::shared_ptr<const DirListing>;
  DirListingPtr Listing(const std::string& dir) const;
  void KeepListing(const std::string& dir, DirListingPtr listing);
  // True when the directory's times lie within kRecentChange before the wall clock's time
  // (or after it), so that a later change might leave them as they are.
  bool ChangedRecently(const DirListing::Stamp& stamp) const;
  lib::clock::SteadyTime Now() const;

  // The process-wide cache shared by every directory store.
  static FileCache& Default();

  // Tests: called by a load after it read the file and before its entry is kept.
  std::function<void(const std::string& path)> LoadSeam;

 private:
  struct Stat {
    bool not_file = false;  // a directory or a special file: never an object
    int64_t size = 0;
    TimePoint mod_time;
    uint64_t dev = 0, ino = 0;
  };
  Result<EntryPtr> Reload(const std::string& path, const Stat* st, lib::clock::SteadyTime now);

  const lib::clock::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, EntryPtr> files_;
  std::unordered_map<std::string, DirListingPtr> dirs_;
  // Drops so far (under mu_). A load keeps its entry only when no drop came after it began:
  // a store's write drops the path after its rename, and a load that read the file before the
  // rename would otherwise keep the old content for a stat interval after the write.
  uint64_t drops_ = 0;
};

class FSLocalStore : public ObjectStore {
 public:
  explicit FSLocalStore(std::string base_dir, FileCache* cache = nullptr)
      : BaseDir(std::move(base_dir)), cache_(cache != nullptr ? cache : &FileCache::Default()) {}

  Error Close() override { return {}; }
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // Writes every object to its temporary file (kPutWorkers at a time, each file synced and
  // closed before the next is opened, so a batch of any size holds at most kPutWorkers
  // descriptors), then puts them in place together with one sync per directory
  // (lib::fs::CommitAll): each object ends old or new after a crash at any moment.
  static constexpr size_t kPutWorkers = 8;
  std::vector<Error> PutObjects(std::vector<PutRequest> puts) override;
  // Refuses, beyond IsValidObjectName, the names of its temporaries ("~tmp...") and names with
  // an element longer than a file name may be (ErrOverlongElement); such names read as
  // not-exist.
  Error Admits(std::string_view name) const override;
  static const Error& ErrOverlongElement();
  // The cached content itself.
  SharedGetResult GetObjectShared(std::string_view name) override;
  // While the object's cache entry needs no stat (kStatInterval after its load).
  bool ReadsFromMemory(std::string_view name) const override;

  const std::string BaseDir;
  // Tests: where PutObjects stands (see lib::fs::CommitSeam).
  lib::fs::CommitSeam CommitSeam;

 private:
  std::string PathOf(std::string_view name) const;
  void PathInto(std::string_view name, std::string& path) const;
  // PathOf in a buffer of the thread's, valid until its next call: for the lookups of a read,
  // which keep no copy (the cache copies a path it keeps).
  const std::string& LookupPath(std::string_view name) const;
  // The error of a base directory that is missing or not a directory; none when it is one.
  Error RootError() const;
  // A failed lookup's error, or the base directory's error when that is missing.
  Error Missing(Error err) const;
  Error WriteFileAtomically(std::string_view name, const std::string& content, TimePoint mod_time);
  Result<lib::fs::AtomicFile> WriteTemporary(std::string_view name, const std::string& content,
                                             TimePoint mod_time);
  ObjectInfo InfoOf(std::string_view name, const FileCache::Entry& e) const;
  Error ListDirectory(lib::fs::UniqueFd fd, const std::string& path, const std::string& rel,
                      std::string_view prefix, ListResult& out);
  void ListFile(std::string name, const FileCache::EntryPtr* kept,
                FileCache::DirListing::Item* item, ListResult& out);

  FileCache* cache_;
};

}  // namespace tolvo::objectstore
