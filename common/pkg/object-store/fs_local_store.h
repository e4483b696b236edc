// The directory store: every object is one file under a base directory, written atomically
// through a temporary file and a rename; reads go through a process-wide file cache.
//
// Only regular files are objects: a directory or a special file reads as not-exist. A put never
// writes outside the base directory: the empty name, names ending in "/" and the names of its
// temporaries are refused. A listing leaves out, and reports once (SetSkippedObjectReporter),
// the files it cannot serve: names that IsValidRelPath refuses and files that fail to load.
#pragma once

#include <shared_mutex>
#include <unordered_map>

#include "common/pkg/object-store/objectstore.h"
#include "lib/clock/clock.h"

namespace tolvo::objectstore {

// Keeps each file's content and digest for 15 s after its load; from 500 ms after the load
// every lookup compares the file's size and modification time and reloads on a difference.
// The lock is held only while the map is consulted or changed.
class FileCache {
 public:
  static constexpr std::chrono::milliseconds kContentLifetime{15000};
  static constexpr std::chrono::milliseconds kStatInterval{500};

  explicit FileCache(const lib::clock::Clock* clock = nullptr) : clock_(clock) {}

  struct Entry {
    lib::clock::SteadyTime cache_deadline;
    lib::clock::SteadyTime stat_deadline;
    TimePoint mod_time;
    std::string sha256;
    std::shared_ptr<const std::string> content;
  };
  using EntryPtr = std::shared_ptr<const Entry>;

  // The entry of a path, loading or reloading it as needed.
  Result<EntryPtr> Get(const std::string& path);
  void Drop(const std::string& path);
  size_t size() const;

  // The process-wide cache shared by every directory store.
  static FileCache& Default();

 private:
  struct Stat {
    bool not_file = false;  // a directory or a special file: never an object
    int64_t size = 0;
    TimePoint mod_time;
  };
  Result<EntryPtr> Reload(const std::string& path, const Stat* st, lib::clock::SteadyTime now);
  lib::clock::SteadyTime Now() const;

  const lib::clock::Clock* clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, EntryPtr> files_;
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
  // Refuses, beyond IsValidObjectName, the names of its temporaries ("~tmp...").
  Error Admits(std::string_view name) const override;

  const std::string BaseDir;

 private:
  std::string PathOf(std::string_view name) const;
  Error WriteFileAtomically(std::string_view name, const std::string& content, TimePoint mod_time);
  ObjectInfo InfoOf(std::string_view name, const FileCache::Entry& e) const;

  FileCache* cache_;
};

}  // namespace tolvo::objectstore
