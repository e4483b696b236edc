// In-memory, filter and ordered fail-over stores.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/pkg/object-store/objectstore.h"

namespace tolvo::objectstore {

// Objects kept in memory; safe for concurrent use. Stored content is never changed in place.
class InMemStore : public ObjectStore {
 public:
  Error Close() override { return {}; }
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // Always: every object is in memory.
  bool ReadsFromMemory(std::string_view) const override { return true; }
  SharedGetResult GetObjectShared(std::string_view name) override;

 private:
  // Both parts shared with readers (GetObjectShared), replaced whole by a put.
  struct Object {
    std::shared_ptr<const ObjectInfo> meta;
    std::shared_ptr<const std::string> content;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Object, std::less<>> objects_;
};

// Forwards every operation to the wrapped store; the base of wrappers that override some.
// PutObjects goes to the wrapped store's PutObjects, so a batch stays one batch: a wrapper that
// overrides PutObject overrides PutObjects too.
class FilterObjectStore : public ObjectStore {
 public:
  explicit FilterObjectStore(ObjectStorePtr store) : Store(std::move(store)) {}
  Error Close() override { return Store->Close(); }
  Error DeleteObject(std::string_view name) override { return Store->DeleteObject(name); }
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override {
    return Store->GetObjectIfModified(name, etag);
  }
  InfoResult GetObjectInfo(std::string_view name) override { return Store->GetObjectInfo(name); }
  ListResult ListObjects(std::string_view prefix) override { return Store->ListObjects(prefix); }
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override {
    return Store->PutObject(name, std::move(content), mod_time);
  }
  std::vector<Error> PutObjects(std::vector<PutRequest> puts) override {
    return Store->PutObjects(std::move(puts));
  }
  Error Admits(std::string_view name) const override { return Store->Admits(name); }
  SharedGetResult GetObjectShared(std::string_view name) override {
    return Store->GetObjectShared(name);
  }
  std::optional<ReplyTime> LastReplyTime() const override { return Store->LastReplyTime(); }

  ObjectStorePtr Store;
};

// Tries its members in order and returns the first answer: success, a permission error (but a
// refusal of the request's Date, IsRequestDateRefusal, which the next member may not give), or
// (for reads and deletes) the not-exist error; for a put of a master package also its refusal
// (IsRefused: the emergency store's, a remote store's 4xx), which never sends the package on to
// another member. In sticky mode, once a member answered, only
// that member is used, until it fails kStickyFailoverAfter calls in a row (a permission error
// counts as a failure here, as a peer whose clock is off refuses every request): that call then
// goes on to the other members in order, and the first of them to answer becomes the member
// used; when none answers, the next call tries every member again. Calls may come from several
// threads at once (synchronisation fetches over several connections): they share the member
// stuck to, and the calls to members run outside the lock.
class MultiStore : public ObjectStore {
 public:
  static constexpr int kStickyFailoverAfter = 3;

  MultiStore() = default;
  MultiStore(std::vector<ObjectStorePtr> stores, bool sticky, int last_successful = -1)
      : LastSuccessful(last_successful),
        StickWithLastSuccessful(sticky),
        Stores(std::move(stores)) {}

  Error Close() override;
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // The latest reply time of its members (the one received last).
  std::optional<ReplyTime> LastReplyTime() const override;

  int LastSuccessful = -1;
  bool StickWithLastSuccessful = false;
  std::vector<ObjectStorePtr> Stores;

 private:
  template <class R, class Call, class Answered>
  R Try(Call call, Answered answered, R empty);

  std::mutex mu_;           // guards LastSuccessful and stuck_failures_ during calls
  int stuck_failures_ = 0;  // calls in a row that the member used in sticky mode failed
};

}  // namespace tolvo::objectstore
