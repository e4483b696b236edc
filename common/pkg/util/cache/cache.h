// The cache contract: a key/value store of arbitrary values that may forget entries.
#pragma once

#include <any>
#include <optional>
#include <string>

namespace tolvo::util::cache {

class Cache {
 public:
  virtual ~Cache() = default;
  // Removes every entry.
  virtual void Clear() = 0;
  // The number of entries held (entries that expired but were not yet removed included).
  virtual int Count() const = 0;
  // The value stored under the key, or nothing when there is none (or it expired).
  virtual std::optional<std::any> Get(const std::string& key) = 0;
  // Stores the value under the key, replacing an earlier entry.
  virtual void Put(const std::string& key, std::any value) = 0;

  // Get with the value taken as T; nothing when there is no entry or it holds another type.
  template <class T>
  std::optional<T> GetAs(const std::string& key) {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*v)) return *p;
    return std::nullopt;
  }
};

}  // namespace tolvo::util::cache
