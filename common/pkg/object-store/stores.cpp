/*
 * Keeps objects in a name-ordered map behind a reader/writer lock, and puts several stores behind
 * one interface that asks them in turn. In the in-memory store a put builds the metadata and
 * content before it takes the lock, then swaps both in together, so a reader sees either the old
 * object or the new one. The fail-over operations hand Try a call and a test of what counts as an
 * answer; Try picks the member, remembers who answered and counts failures under its mutex, which
 * it releases while a member works.
 */
#include "common/pkg/object-store/stores.h"

#include <mutex>

#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/util/util.h"
#include "lib/digest/sha256.h"

namespace tolvo::objectstore {

Error InMemStore::DeleteObject(std::string_view name) {
  if (auto e = IsValidObjectName(name)) return e;
  std::unique_lock lock(mu_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return ErrNotExist();
  objects_.erase(it);
  return {};
}

GetResult InMemStore::GetObjectIfModified(std::string_view name, std::string_view etag) {
  if (auto e = IsValidRelPath(name)) return {std::nullopt, {}, e};
  std::shared_lock lock(mu_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return {std::nullopt, {}, ErrNotExist()};
  // A result with neither info nor error means "not modified". An empty etag never matches, so it
  // always fetches the content.
  if (!etag.empty() && etag == it->second.meta->ETag) return {};
  return {*it->second.meta, *it->second.content, {}};
}

SharedGetResult InMemStore::GetObjectShared(std::string_view name) {
  if (auto e = IsValidRelPath(name)) return {nullptr, nullptr, e};
  std::shared_lock lock(mu_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return {nullptr, nullptr, ErrNotExist()};
  // Only the pointers are copied under the lock. A later put or delete replaces or drops the map
  // entry, and the reader's buffers live on unchanged.
  return {it->second.meta, it->second.content, {}};
}

InfoResult InMemStore::GetObjectInfo(std::string_view name) {
  if (auto e = IsValidRelPath(name)) return {std::nullopt, e};
  std::shared_lock lock(mu_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return {std::nullopt, ErrNotExist()};
  return {*it->second.meta, {}};
}

ListResult InMemStore::ListObjects(std::string_view prefix) {
  if (auto e = IsValidRelPath(prefix)) return {{}, e};
  std::shared_lock lock(mu_);
  ListResult r;
  // Names sharing a prefix are adjacent in the sorted map, so the scan stops at the first
  // mismatch: "data/m" starts at "data/master/x" and ends at "data/node/b". An empty prefix lists
  // everything.
  for (auto it = objects_.lower_bound(prefix);
       it != objects_.end() && it->first.starts_with(prefix); ++it) {
    r.objects.push_back(*it->second.meta);
  }
  return r;
}

Error InMemStore::PutObject(std::string_view name, std::string content, TimePoint mod_time) {
  if (auto e = IsValidObjectName(name)) return e;
  auto meta = std::make_shared<ObjectInfo>();
  meta->Name = std::string(name);
  meta->Size = static_cast<int64_t>(content.size());
  meta->ModTime = mod_time;
  // Size and digest must be taken before the content is moved away below. The ETag is the digest,
  // so putting the same bytes again leaves it unchanged, even with another modification time.
  meta->SHA256hash = lib::digest::Sha256Hex(content);
  meta->ETag = meta->SHA256hash;
  Object obj{std::move(meta), std::make_shared<const std::string>(std::move(content))};
  std::unique_lock lock(mu_);
  objects_.insert_or_assign(std::string(name), std::move(obj));
  return {};
}

namespace {
// A permission error is the answer (every member would give it, a wrong key), but for a refusal
// of the request's Date, which tells of one member's clock: the next member is asked.
bool Permission(const Error& e) { return IsPermission(e) && !IsRequestDateRefusal(e); }
bool ReadAnswered(const Error& e) { return !e || IsNotExist(e) || Permission(e); }
// Not-exist is no answer here, so the next member is asked.
bool WriteAnswered(const Error& e) { return !e || Permission(e); }
const Error& ErrorOf(const Error& e) { return e; }
template <class R>
const Error& ErrorOf(const R& r) {
  return r.err;
}
}  // namespace

// The result type is either a plain Error or a struct with an err field; ErrorOf reads both.
// `empty` is returned when there are no members.
template <class R, class Call, class Answered>
R MultiStore::Try(Call call, Answered answered, R empty) {
  const int n = static_cast<int>(Stores.size());
  if (n == 0) return empty;
  R result{};
  int stuck = -1;
  {
    std::lock_guard lock(mu_);
    if (StickWithLastSuccessful && LastSuccessful >= 0 && LastSuccessful < n)
      stuck = LastSuccessful;
  }
  if (stuck >= 0) {
    result = call(*Stores[stuck]);
    // A permission error ends a pass over the members, yet counts as a failure of the member stuck
    // to.
    const bool failed = !answered(result) || IsPermission(ErrorOf(result));
    std::lock_guard lock(mu_);
    if (!failed) {
      stuck_failures_ = 0;
      return result;
    }
    // With a limit of 3, the first two failures in a row return the member's own error and the
    // third goes on to the others. A sole member has no alternative, so its result is returned at
    // once.
    if (n == 1 || ++stuck_failures_ < kStickyFailoverAfter) return result;
    // The member stuck to keeps failing: fail over to the others.
    if (LastSuccessful == stuck) LastSuccessful = -1;
    stuck_failures_ = 0;
  } else {
    // No member is in use, so whichever one answers below starts with a clean count.
    std::lock_guard lock(mu_);
    stuck_failures_ = 0;
  }
  for (int i = 0; i < n; ++i) {
    if (i == stuck) continue;
    result = call(*Stores[i]);
    if (answered(result)) {
      std::lock_guard lock(mu_);
      LastSuccessful = i;
      return result;
    }
  }
  // Nobody answered: the caller gets the error of the last member asked.
  return result;
}

Error MultiStore::Close() {
  std::vector<Error> errs;
  for (auto& s : Stores) {
    if (s) errs.push_back(s->Close());
  }
  return util::AppendErrors(errs);
}

Error MultiStore::DeleteObject(std::string_view name) {
  // Not-exist settles a delete, so later members are not asked to remove their copy.
  return Try<Error>([&](ObjectStore& s) { return s.DeleteObject(name); }, ReadAnswered,
                    ErrNoStores());
}

GetResult MultiStore::GetObjectIfModified(std::string_view name, std::string_view etag) {
  return Try<GetResult>([&](ObjectStore& s) { return s.GetObjectIfModified(name, etag); },
                        [](const GetResult& r) { return ReadAnswered(r.err); },
                        GetResult{std::nullopt, {}, ErrNoStores()});
}

InfoResult MultiStore::GetObjectInfo(std::string_view name) {
  return Try<InfoResult>([&](ObjectStore& s) { return s.GetObjectInfo(name); },
                         [](const InfoResult& r) { return ReadAnswered(r.err); },
                         InfoResult{std::nullopt, ErrNoStores()});
}

ListResult MultiStore::ListObjects(std::string_view prefix) {
  return Try<ListResult>([&](ObjectStore& s) { return s.ListObjects(prefix); },
                         [](const ListResult& r) { return WriteAnswered(r.err); },
                         ListResult{{}, ErrNoStores()});
}

Error MultiStore::PutObject(std::string_view name, std::string content, TimePoint mod_time) {
  // Each member gets its own copy: a member that failed must not have consumed the content.
  // A master package that a member refused stays refused: written to another member it would
  // stand in a store that the listing did not come from.
  const bool package = IsMasterPackageName(name);
  return Try<Error>(
      [&](ObjectStore& s) { return s.PutObject(name, content, mod_time); },
      [package](const Error& e) { return WriteAnswered(e) || (package && IsRefused(e)); },
      ErrNoStores());
}

std::optional<ReplyTime> MultiStore::LastReplyTime() const {
  std::optional<ReplyTime> latest;
  for (const auto& s : Stores) {
    if (!s) continue;
    auto t = s->LastReplyTime();
    if (t && (!latest || t->received > latest->received)) latest = t;
  }
  return latest;
}

}  // namespace tolvo::objectstore
