#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "common/pkg/object-store/resync.h"
#include "common/pkg/util/util.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

Error ResyncStatus::Joined() const {
  std::vector<tolvo::Error> all{Error};
  all.insert(all.end(), PeerSyncErrors.begin(), PeerSyncErrors.end());
  all.push_back(DiscoveryStoreErrors);
  return util::AppendErrors(all);
}

int64_t DistributedController::FileOwnerMaster(std::string_view name) {
  if (int64_t o = DiscoveryRecordOrdinal(name); o >= 0) return o;
  return StatusObjectOrdinal(name);
}

namespace {

bool IsRealError(const Error& e) { return e && !IsNotExist(e); }

struct Entry {
  std::vector<std::optional<ObjectInfo>> peer;
  bool local_update = false;
  bool local_delete = false;
  TimePoint delete_time{};
};

// Requests at once while pulling copies, and the most copies held before they are put.
constexpr size_t kPullConnections = 4;
constexpr size_t kPullBatch = 1000;

// The run ended early on a failure of the own store.
struct EndRun {
  Error err;
};

class Run {
 public:
  Run(const DistributedController& c, const UpdatedNames* updated, const DeletedNames* deleted)
      : c_(c),
        n_(c.PeerStores.size()),
        me_(static_cast<size_t>(c.CurrentMasterOrdinal)),
        partial_(updated != nullptr || deleted != nullptr),
        updated_(updated),
        deleted_(deleted),
        down_(n_, false),
        disc_down_(c.DiscoveryStores.size(), false),
        now_((c.Clock != nullptr ? *c.Clock : lib::clock::DefaultClock()).Now()) {
    st_.PeerSyncErrors.resize(n_);
  }

  ResyncStatus Go() {
    if (n_ < 2) return st_;
    if (c_.CurrentMasterOrdinal < 0 || me_ >= n_ || !c_.PeerStores[me_]) {
      st_.Error = Error::New("Store error: own local store is not available");
      return st_;
    }
    own_ = c_.PeerStores[me_].get();
    if (auto e = Gather(); e.err) return End(e.err);
    // This master's own records first, so that a refusal of the own store to take a pulled copy
    // cannot keep them from the others.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& [name, entry] : entries_) {
        const bool mine = DistributedController::FileOwnerMaster(name) == c_.CurrentMasterOrdinal;
        if (mine != (pass == 0)) continue;
        if (auto e = mine ? ReconcileOwn(name, entry) : ReconcileOther(name, entry); e.err)
          return End(e.err);
        if (pulls_.size() >= kPullBatch) {
          if (auto e = PullAll(); e.err) return End(e.err);
        }
      }
      if (auto e = PullAll(); e.err) return End(e.err);
    }
    if (failed_peers_) {
      if (auto e = DiscoveryFallback(); e.err) return End(e.err);
    }
    return st_;
  }

 private:
  ResyncStatus End(Error err) {
    st_.Error = std::move(err);
    return st_;
  }

  // Whether a modification time lies further ahead of this master's clock than any clock that
  // was right could have written it.
  bool Ahead(TimePoint t) const { return t > now_ + c_.MaxAheadOfClock; }
  // The time a copy counts as written at: a time dated ahead before every other.
  TimePoint Rank(TimePoint t) const { return Ahead(t) ? TimePoint::min() : t; }
  // The time a copy taken into the own store is put with: never ahead of this master's clock.
  TimePoint Kept(TimePoint t) const { return Ahead(t) ? now_ : t; }

  // Whether copy a is newer than copy b: a later modification time, or at the same time the
  // greater content digest, so that every master picks the same one of two copies that tie.
  bool IsNewer(const ObjectInfo& a, const ObjectInfo& b) const {
    const TimePoint ta = Rank(a.ModTime), tb = Rank(b.ModTime);
    if (ta != tb) return ta > tb;
    return a.SHA256hash > b.SHA256hash;
  }

  // The own copy, dated ahead, put again at `at` with its content (read again: it may have
  // changed since it was described); `own` then describes the copy put.
  EndRun Redate(const std::string& name, TimePoint at, GetResult* own = nullptr) {
    GetResult mine = own_->GetObject(name);
    if (IsRealError(mine.err)) return {mine.err};
    if (mine.err || !mine.info || !Ahead(mine.info->ModTime)) return {};
    if (auto err = own_->PutObject(name, mine.content, at)) return {err};
    mine.info->ModTime = at;
    if (own != nullptr) *own = std::move(mine);
    return {};
  }

  void AddPeerError(size_t i, const Error& err) {
    st_.PeerSyncErrors[i] = util::AppendErrors({st_.PeerSyncErrors[i], err});
    // A master that let a request run into its time limit is not asked again in this run.
    if (i != me_ && err.IsTimeout()) down_[i] = true;
  }
  void AddDiscoveryError(size_t j, const Error& err) {
    st_.DiscoveryStoreErrors = util::AppendErrors({st_.DiscoveryStoreErrors, err});
    if (err.IsTimeout()) disc_down_[j] = true;
  }
  // The store of master i when it may be used in this run.
  ObjectStore* Peer(size_t i) const { return down_[i] ? nullptr : c_.PeerStores[i].get(); }
  const std::optional<ObjectInfo>& Copy(const Entry& e, size_t i) const {
    static const std::optional<ObjectInfo> none;
    return down_[i] ? none : e.peer[i];
  }

  Entry& EntryOf(const std::string& name) {
    auto [it, added] = entries_.try_emplace(name);
    if (added) it->second.peer.resize(n_);
    return it->second;
  }

  EndRun Gather() {
    // The changes of a partial run: a name in both sets is a delete.
    std::map<std::string, std::pair<bool, TimePoint>> changes;  // name -> (deleted, time)
    if (partial_) {
      if (updated_ != nullptr) {
        for (const auto& [name, v] : *updated_) {
          if (v) changes[name] = {false, {}};
        }
      }
      if (deleted_ != nullptr) {
        for (const auto& [name, t] : *deleted_) {
          if (t != TimePoint{}) changes[name] = {true, t};
        }
      }
    }
    for (size_t i = 0; i < n_; ++i) {
      ObjectStore* s = c_.PeerStores[i].get();
      if (s == nullptr) {
        AddPeerError(i, Error::New(lib::gofmt::Sprintf(
                            "Peer member error: master %v is undefined during secrets sync", i)));
        failed_peers_ = true;
        continue;
      }
      if (!partial_) {
        auto list = s->ListObjects("");
        if (list.err) {
          if (i == me_) return {list.err};
          AddPeerError(i, list.err);
          failed_peers_ = true;
          continue;
        }
        for (auto& obj : list.objects) {
          if (own_->Admits(obj.Name)) continue;
          std::string name = obj.Name;
          EntryOf(name).peer[i] = std::move(obj);
        }
        continue;
      }
      for (const auto& [name, ch] : changes) {
        if (Peer(i) == nullptr) break;  // timed out earlier in this pass
        if (own_->Admits(name)) continue;
        auto r = s->GetObjectInfo(name);
        if (IsRealError(r.err)) {
          if (i == me_) return {r.err};
          AddPeerError(i, r.err);
          failed_peers_ = true;
          continue;
        }
        if (r.info || i == me_) {
          Entry& e = EntryOf(name);
          e.local_update = !ch.first;
          e.local_delete = ch.first;
          e.delete_time = ch.second;
          if (r.info) e.peer[i] = std::move(r.info);
        }
      }
    }
    return {};
  }

  // Phase 2, an object this master owns: push it, or its absence, to the others.
  EndRun ReconcileOwn(const std::string& name, const Entry& e) {
    auto own = own_->GetObject(name);
    if (IsRealError(own.err)) return {own.err};
    const bool present = !own.err && own.info.has_value();
    // A record dated ahead (while this master's clock was) goes out dated now: the others'
    // servers refuse it otherwise.
    if (present && Ahead(own.info->ModTime)) {
      if (auto r = Redate(name, now_, &own); r.err) return r;
    }
    bool missed = false;
    for (size_t i = 0; i < n_; ++i) {
      if (i == me_) continue;
      ObjectStore* s = Peer(i);
      if (s == nullptr) {
        missed = true;
        continue;
      }
      const auto& copy = Copy(e, i);
      if (!present && copy) {
        // A temporary own store has not been given this master's records yet: their absence
        // there says nothing about the copies elsewhere.
        if (!c_.LocalStoreAuthoritative) continue;
        if (auto err = s->DeleteObject(name); IsRealError(err)) {
          AddPeerError(i, err);
          missed = true;
        }
      } else if (present && (!copy || copy->SHA256hash != own.info->SHA256hash)) {
        if (auto err = s->PutObject(name, own.content, own.info->ModTime)) {
          AddPeerError(i, err);
          missed = true;
        }
      }
    }
    if (!missed || (!present && !c_.LocalStoreAuthoritative)) return {};
    for (size_t j = 0; j < c_.DiscoveryStores.size(); ++j) {
      if (disc_down_[j]) continue;
      ObjectStore* d = c_.DiscoveryStores[j].get();
      Error err =
          present ? d->PutObject(name, own.content, own.info->ModTime) : d->DeleteObject(name);
      if (IsRealError(err)) AddDiscoveryError(j, err);
    }
    return {};
  }

  // Phase 2, an object of another master or of none.
  EndRun ReconcileOther(const std::string& name, const Entry& e) {
    auto own = own_->GetObjectInfo(name);
    if (IsRealError(own.err)) return {own.err};
    const int64_t owner_ord = DistributedController::FileOwnerMaster(name);
    const bool valid_owner = owner_ord >= 0 && static_cast<size_t>(owner_ord) < n_;
    const size_t owner = valid_owner ? static_cast<size_t>(owner_ord) : n_;

    if (e.local_delete) {
      if (own.info) return {};
      TimePoint ref{};
      if (valid_owner) {
        if (const auto& c = Copy(e, owner)) ref = std::max(ref, Rank(c->ModTime));
      } else {
        for (size_t i = 0; i < n_; ++i) {
          if (i == me_) continue;
          if (const auto& c = Copy(e, i)) ref = std::max(ref, Rank(c->ModTime));
        }
      }
      if (e.delete_time > ref) {
        for (size_t i = 0; i < n_; ++i) {
          ObjectStore* s = Peer(i);
          if (s == nullptr) continue;
          if (auto err = s->DeleteObject(name); IsRealError(err)) AddPeerError(i, err);
        }
      }
      return {};
    }

    // The owner's copy wins.
    if (valid_owner) {
      if (const auto& oc = Copy(e, owner)) {
        if (own.info && own.info->SHA256hash == oc->SHA256hash) {
          return Ahead(own.info->ModTime) ? Redate(name, Kept(oc->ModTime)) : EndRun{};
        }
        auto got = Peer(owner)->GetObject(name);
        if (!got.err && got.info) {
          if (auto err = own_->PutObject(name, std::move(got.content), Kept(got.info->ModTime)))
            return {err};
          return {};
        }
        if (got.err.IsTimeout()) AddPeerError(owner, got.err);
      }
    }

    // The newest copy among the others; ties go to the lowest ordinal.
    size_t newest = n_;
    for (size_t i = 0; i < n_; ++i) {
      if (i == me_ || i == owner || Peer(i) == nullptr) continue;
      const auto& c = Copy(e, i);
      if (c && (newest == n_ || IsNewer(*c, *e.peer[newest]))) newest = i;
    }

    if (e.local_update) {
      auto mine = own_->GetObject(name);
      if (IsRealError(mine.err)) return {mine.err};
      if (mine.err || !mine.info) return {};
      // A newer copy elsewhere wins over the local write: it is taken in, so that this store
      // does not keep an older copy until the next full run (a copy pushed here just before
      // the local write would otherwise stay overwritten). A copy elsewhere with the same
      // content is no newer copy: the local write still goes to the masters that lack it. (A
      // master's full run may have pulled the write already when this run asks; that pull is
      // no local write there, so nobody else would hand it on.)
      GetResult winner = std::move(mine);
      size_t source = me_;
      if (newest != n_ && e.peer[newest]->SHA256hash != winner.info->SHA256hash &&
          IsNewer(*e.peer[newest], *winner.info)) {
        auto got = Peer(newest)->GetObject(name);
        if (got.err || !got.info) {
          if (IsRealError(got.err)) AddPeerError(newest, got.err);
          return {};
        }
        // The copy may have changed since it was described: only a newer one is taken in.
        if (got.info->SHA256hash != winner.info->SHA256hash && IsNewer(*got.info, *winner.info)) {
          got.info->ModTime = Kept(got.info->ModTime);
          if (auto err = own_->PutObject(name, got.content, got.info->ModTime)) return {err};
          winner = std::move(got);
          source = newest;
        }
      }
      // The local write dated ahead (by a clock that was) goes out dated now.
      if (source == me_ && Ahead(winner.info->ModTime)) {
        if (auto r = Redate(name, now_, &winner); r.err) return r;
      }
      // The winning copy goes to every master holding an older or no copy.
      for (size_t i = 0; i < n_; ++i) {
        if (i == me_ || i == owner || i == source) continue;
        ObjectStore* s = Peer(i);
        if (s == nullptr) continue;
        const auto& c = Copy(e, i);
        if (c && (c->SHA256hash == winner.info->SHA256hash || IsNewer(*c, *winner.info))) continue;
        if (auto err = s->PutObject(name, winner.content, winner.info->ModTime))
          AddPeerError(i, err);
      }
      return {};
    }

    // The own copy dated ahead stays only where a copy taken in replaces it.
    const bool replaced =
        newest != n_ && (!own.info || (e.peer[newest]->SHA256hash != own.info->SHA256hash &&
                                       IsNewer(*e.peer[newest], *own.info)));
    if (own.info && Ahead(own.info->ModTime) && !replaced) return Redate(name, now_);
    if (newest == n_) return {};
    pulls_.push_back({name, newest, {}});
    return {};
  }

  // The pulls noted so far: every copy is fetched (kPullConnections requests at once, so over as
  // many keep-alive connections), then those still newer than the own copy are put in the own
  // store together, so that they are made durable at once.
  EndRun PullAll() {
    if (pulls_.empty()) return {};
    std::vector<Pull> pulls = std::move(pulls_);
    pulls_.clear();
    // A peer that lets a request run into its time limit gets no more requests from any worker.
    auto stalled = std::make_unique<std::atomic<bool>[]>(n_);
    for (size_t i = 0; i < n_; ++i) stalled[i] = down_[i];
    std::atomic<size_t> next{0};
    auto fetch = [&] {
      for (size_t k; (k = next.fetch_add(1)) < pulls.size();) {
        Pull& p = pulls[k];
        if (stalled[p.from]) continue;  // left without info: not pulled
        p.got = c_.PeerStores[p.from]->GetObject(p.name);
        if (p.got.err.IsTimeout()) stalled[p.from] = true;
      }
    };
    {
      std::vector<std::jthread> workers;
      for (size_t w = 1; w < std::min(kPullConnections, pulls.size()); ++w)
        workers.emplace_back(fetch);
      fetch();
    }
    std::vector<PutRequest> puts;
    for (auto& p : pulls) {
      if (p.got.err || !p.got.info) {
        if (IsRealError(p.got.err)) AddPeerError(p.from, p.got.err);
        continue;
      }
      auto again = own_->GetObjectInfo(p.name);
      if (IsRealError(again.err)) return {again.err};
      if (again.info && (again.info->SHA256hash == p.got.info->SHA256hash ||
                         !IsNewer(*p.got.info, *again.info))) {
        continue;
      }
      puts.push_back({p.name, std::move(p.got.content), Kept(p.got.info->ModTime)});
    }
    for (auto& err : own_->PutObjects(std::move(puts))) {
      if (IsRealError(err)) return {err};
    }
    return {};
  }

  // Phase 3: the other masters' discovery records from the discovery stores.
  EndRun DiscoveryFallback() {
    for (size_t i = 0; i < n_; ++i) {
      if (i == me_) continue;
      const std::string name = lib::gofmt::Sprintf("data/master/discovery-master-%v.yaml", i);
      if (own_->Admits(name)) continue;
      auto own = own_->GetObjectInfo(name);
      if (IsRealError(own.err)) return {own.err};
      std::optional<GetResult> best;
      for (size_t j = 0; j < c_.DiscoveryStores.size(); ++j) {
        if (disc_down_[j]) continue;
        auto got = c_.DiscoveryStores[j]->GetObject(name);
        if (got.err || !got.info) {
          if (got.err.IsTimeout()) disc_down_[j] = true;
          continue;
        }
        if (own.info && got.info->SHA256hash == own.info->SHA256hash) continue;
        if (!best || IsNewer(*got.info, *best->info)) best = std::move(got);
      }
      if (best && (!own.info || IsNewer(*best->info, *own.info))) {
        if (auto err = own_->PutObject(name, std::move(best->content), Kept(best->info->ModTime)))
          return {err};
      }
    }
    return {};
  }

  // A copy to pull from master `from`.
  struct Pull {
    std::string name;
    size_t from;
    GetResult got;
  };

  const DistributedController& c_;
  const size_t n_;
  const size_t me_;
  const bool partial_;
  const UpdatedNames* updated_;
  const DeletedNames* deleted_;
  ObjectStore* own_ = nullptr;
  ResyncStatus st_;
  std::map<std::string, Entry> entries_;
  bool failed_peers_ = false;
  std::vector<bool> down_;
  std::vector<bool> disc_down_;
  std::vector<Pull> pulls_;
  // This master's clock at the start of the run, before anything is listed: a write the run
  // does not see is dated after it (at clocks that agree), so a copy dated now here loses to it.
  const TimePoint now_;
};

}  // namespace

ResyncStatus DistributedController::ResyncPartial(const UpdatedNames* updated,
                                                  const DeletedNames* deleted) const {
  return Run(*this, updated, deleted).Go();
}

}  // namespace tolvo::objectstore
