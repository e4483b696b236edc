// One synchronisation run over memory stores, some of which fail on chosen operations.
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "common/pkg/object-store/resync.h"
#include "lib/clock/fake.h"
#include "lib/digest/sha256.h"

namespace tolvo::objectstore {
namespace {

// Runs a table of small scenarios against DistributedController, each over fresh memory stores in
// which index 0 is the controller's own. A scenario's setup seeds objects and switches failures
// on, one full or partial run follows, and its check reads contents, times and counters back from
// the same stores. Seeding and reading back go round the stub's overrides, so the counters show
// only what the run did. Setup must finish before the run, because it also chooses between the
// full and the partial kind. Separate tests at the end cover owner parsing, convergence over
// several runs and a missing own store.
TimePoint SyncTime(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// The masters' clock in the table, and times dated ahead of it: within the bound (the store
// server's window) and ten years on, as a clock that was wrong wrote them.
const TimePoint kNow = SyncTime(100000);
// With now at 100000 s, this is 100840 s and kAhead is 315460000 s. The plain times seeded in the
// table stay below 1000 s, so they count as past.
const TimePoint kWithin = kNow + std::chrono::minutes(14);
const TimePoint kAhead = kNow + std::chrono::hours(24 * 3650);

// A memory store that fails the chosen operations ("list", "get", "info", "put", "delete")
// with `fail_err` and counts the writes that reached it. `refused` names are not admitted;
// `extra_listed` descriptions are added to every listing.
class StubStore : public InMemStore {
 public:
  // Read afresh on each call, so a setup may switch a failure on before or after seeding the same
  // store.
  std::set<std::string> fail;
  Error fail_err = Error::New("connection refused");
  // `calls` goes up before the failure check and so includes failed operations; `puts` and
  // `deletes` go up after it and count only what was passed on to the memory store.
  int puts = 0, deletes = 0, calls = 0;
  std::function<bool(std::string_view)> refused;
  // These entries appear in listings only. No object stands behind them, which lets a case list
  // names that could not be stored.
  std::vector<ObjectInfo> extra_listed;

  Error Admits(std::string_view name) const override {
    // The function is tested before it is called because calling an empty std::function throws; a
    // store with no `refused` falls through to the base rule. Admission checks are not counted in
    // `calls`.
    if (refused && refused(name))
      return Error::New("Cannot store files other than status documents");
    return InMemStore::Admits(name);
  }

  Error DeleteObject(std::string_view name) override {
    ++calls;
    if (fail.count("delete")) return fail_err;
    ++deletes;
    return InMemStore::DeleteObject(name);
  }
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override {
    ++calls;
    if (fail.count("get")) return {std::nullopt, {}, fail_err};
    return InMemStore::GetObjectIfModified(name, etag);
  }
  InfoResult GetObjectInfo(std::string_view name) override {
    ++calls;
    if (fail.count("info")) return {std::nullopt, fail_err};
    return InMemStore::GetObjectInfo(name);
  }
  ListResult ListObjects(std::string_view prefix) override {
    ++calls;
    if (fail.count("list")) return {{}, fail_err};
    auto r = InMemStore::ListObjects(prefix);
    // Added whatever the prefix is, and only after a listing that was not told to fail.
    r.objects.insert(r.objects.end(), extra_listed.begin(), extra_listed.end());
    return r;
  }
  Error PutObject(std::string_view name, std::string content, TimePoint t) override {
    ++calls;
    if (fail.count("put")) return fail_err;
    // The chosen failure comes first, so a store with "put" in `fail` returns `fail_err` even for
    // a name it would refuse. A refused name raises `calls` but not `puts`.
    if (Error refusal = Admits(name)) return refusal;
    ++puts;
    return InMemStore::PutObject(name, std::move(content), t);
  }
  // Seeds an object without counting it.
  void Seed(const std::string& name, const std::string& content, TimePoint t) {
    // The qualified call skips the override, so seeding works on a store whose "put" fails. A
    // failed ASSERT leaves only this helper, not the test, so the run would still go ahead with
    // the object absent.
    ASSERT_FALSE(InMemStore::PutObject(name, content, t));
  }
  std::string Content(const std::string& name) {
    auto g = InMemStore::GetObjectIfModified(name, {});
    return g.err ? "<none>" : g.content;
  }
  TimePoint Time(const std::string& name) {
    auto g = InMemStore::GetObjectInfo(name);
    // An absent object gives the epoch. No case seeds at time 0, so a missing copy cannot pass for
    // an expected time.
    return g.info ? g.info->ModTime : TimePoint{};
  }
};

// This name has no owner, so its copies are compared by time and then digest. In the names below
// the final number is the owning master, and for those the owner's copy decides.
const std::string kPlain = "data/master/manifest.yaml";
const std::string kDisc0 = "data/master/discovery-master-0.yaml";
const std::string kDisc1 = "data/master/discovery-master-1.yaml";
const std::string kDisc2 = "data/master/discovery-master-2.yaml";
const std::string kStatus0 = "data/master/status-master-seeder-0.yaml";
const std::string kStatus1 = "data/master/status-master-agent-1.yaml";

// The stores are shared between these vectors and the controller, so a setup can null a controller
// slot and still seed or inspect the store through `m`.
struct Fixture {
  std::vector<std::shared_ptr<StubStore>> m;  // masters 0 (me), 1, 2
  std::vector<std::shared_ptr<StubStore>> disc;
  DistributedController c;
  // `updated` and `deleted` reach the controller only when `partial` is set; a full run takes
  // neither.
  UpdatedNames updated;
  DeletedNames deleted;
  bool partial = false;
  // The controller keeps this member's address, so a Fixture has to stay where it was built: a
  // copy's controller would still point at the first one's clock.
  lib::clock::FakeClock clock{kNow};

  explicit Fixture(int masters = 3, int discovery = 0) {
    for (int i = 0; i < masters; ++i) m.push_back(std::make_shared<StubStore>());
    for (int i = 0; i < discovery; ++i) disc.push_back(std::make_shared<StubStore>());
    c.CurrentMasterOrdinal = 0;
    c.Clock = &clock;
    // The position in PeerStores is the master's ordinal, so the order of insertion matters and an
    // absent master is a null slot, not a shorter list.
    for (auto& s : m) c.PeerStores.push_back(s);
    for (auto& s : disc) c.DiscoveryStores.push_back(s);
  }
  // Adds up writes and deletes over every store, the own one and the discovery stores included.
  // Zero therefore means that the run changed nothing anywhere; failed attempts do not show here.
  int Writes() const {
    int n = 0;
    for (auto& s : m) n += s->puts + s->deletes;
    for (auto& s : disc) n += s->puts + s->deletes;
    return n;
  }
};

struct Case {
  // Becomes the test's name through CaseName, so it must remain unique once punctuation and spaces
  // have turned into underscores.
  const char* name;
  int masters;
  int discovery;
  // Runs on a fresh Fixture before the controller does, and may change the controller's settings
  // as well as the stores.
  std::function<void(Fixture&)> setup;
  std::function<void(Fixture&, const ResyncStatus&)> check;
};

// For runs in which neither the run itself nor any store may report an error. Cases that expect a
// peer error check `st.Error` and the single entries instead.
void NoErrors(const ResyncStatus& st) { EXPECT_FALSE(st.Joined()) << st.Joined().Text(); }

// Of two contents, the one whose digest is the greater: the copy that wins a tie.
std::string TieWinner(const std::string& a, const std::string& b) {
  // Worked out at run time, so that the cases need not know which of "a" and "b" has the greater
  // digest. The comparison is of hex text, character by character.
  return lib::digest::Sha256Hex(a) > lib::digest::Sha256Hex(b) ? a : b;
}
// Has to use the same comparison as TieWinner: for two contents with different digests one helper
// then returns the one and the other the other, and a case can seed both sides of a tie.
std::string TieLoser(const std::string& a, const std::string& b) {
  return lib::digest::Sha256Hex(a) > lib::digest::Sha256Hex(b) ? b : a;
}

// Each row gives the name, the number of masters, the number of discovery stores, the setup and
// the check. Unless the setup sets `partial`, the row is a full run.
const Case kCases[] = {
    {"one master returns at once", 1, 0, [](Fixture& f) { f.m[0]->Seed(kPlain, "x", SyncTime(1)); },
     [](Fixture& f, const ResyncStatus& st) {
       // The result still has one slot per master although there is no peer to sync with. Zero
       // calls on the store show that it was not even listed.
       ASSERT_EQ(st.PeerSyncErrors.size(), 1u);
       NoErrors(st);
       EXPECT_EQ(f.m[0]->calls, 0);
     }},
    {"ownerless tie goes to the greater digest, winner at 1", 3, 0,
     [](Fixture& f) {
       f.m[1]->Seed(kPlain, TieWinner("a", "b"), SyncTime(100));
       f.m[2]->Seed(kPlain, TieLoser("a", "b"), SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), TieWinner("a", "b"));
       EXPECT_EQ(f.m[0]->Time(kPlain), SyncTime(100));
       // A full run only pulls names without an owner. Master 2 keeps its losing copy, to be
       // replaced when it runs itself.
       EXPECT_EQ(f.m[1]->puts + f.m[2]->puts, 0);
     }},
    {"ownerless tie goes to the greater digest, winner at 2", 3, 0,
     [](Fixture& f) {
       // The same tie with the places swapped, so that simply taking the first or the last peer
       // cannot satisfy both cases.
       f.m[1]->Seed(kPlain, TieLoser("a", "b"), SyncTime(100));
       f.m[2]->Seed(kPlain, TieWinner("a", "b"), SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), TieWinner("a", "b"));
     }},
    {"tie with the own copy: the greater digest is pulled", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, TieLoser("a", "b"), SyncTime(100));
       f.m[1]->Seed(kPlain, TieWinner("a", "b"), SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), TieWinner("a", "b"));
       // Exactly one write: the winner is chosen first and stored once, with the equal time of 100
       // not standing in the way.
       EXPECT_EQ(f.m[0]->puts, 1);
     }},
    {"tie with the own copy: the lesser digest is not pulled", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, TieWinner("a", "b"), SyncTime(100));
       f.m[1]->Seed(kPlain, TieLoser("a", "b"), SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.Writes(), 0);
     }},
    {"partial update on a tie is pushed when its digest is the greater", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, TieWinner("a", "b"), SyncTime(100));
       f.m[1]->Seed(kPlain, TieLoser("a", "b"), SyncTime(100));
       // A partial run does push an ownerless name, so here the winner also reaches master 2,
       // which had no copy at all.
       f.partial = true;
       f.updated[kPlain] = true;
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[1]->Content(kPlain), TieWinner("a", "b"));
       EXPECT_EQ(f.m[2]->Content(kPlain), TieWinner("a", "b"));
     }},
    {"partial update on a tie with the lesser digest takes the other copy in", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, TieLoser("a", "b"), SyncTime(100));
       f.m[1]->Seed(kPlain, TieWinner("a", "b"), SyncTime(100));
       f.partial = true;
       f.updated[kPlain] = true;
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       for (int i : {0, 1, 2}) EXPECT_EQ(f.m[i]->Content(kPlain), TieWinner("a", "b")) << i;
       // Master 1 already held the winner. The own store takes it in and master 2 receives it, but
       // the source is not written back to.
       EXPECT_EQ(f.m[1]->puts, 0);
     }},
    {"own newer ownerless copy: nothing written", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "mine", SyncTime(200));
       f.m[1]->Seed(kPlain, "old", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       // The copy from 100 at master 1 stays as it is, since a full run does not push the newer
       // one from 200.
       EXPECT_EQ(f.Writes(), 0);
     }},
    {"own discovery record pushed with its time", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kDisc0, "mine", SyncTime(300));
       // The peer's copy is later, 900 against 300, and is overwritten all the same: for a record
       // this master owns, its own copy counts and not the time.
       f.m[1]->Seed(kDisc0, "outdated", SyncTime(900));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       for (int i : {1, 2}) {
         EXPECT_EQ(f.m[i]->Content(kDisc0), "mine");
         EXPECT_EQ(f.m[i]->Time(kDisc0), SyncTime(300));
       }
     }},
    {"own status object gone: deleted at the others", 3, 0,
     [](Fixture& f) { f.m[1]->Seed(kStatus0, "stale", SyncTime(100)); },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[1]->Content(kStatus0), "<none>");
       EXPECT_EQ(f.m[1]->deletes, 1);
     }},
    {"temporary own store deletes no own records", 3, 1,
     [](Fixture& f) {
       // Without this, the missing status object in the own store would be read as a deletion and
       // spread, as in the case before.
       f.c.LocalStoreAuthoritative = false;
       f.c.PeerStores[2] = nullptr;  // missed, so the discovery stores would be written too
       f.m[1]->Seed(kStatus0, "kept", SyncTime(100));
       f.disc[0]->Seed(kStatus0, "kept", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       // NoErrors would not do here, because the null slot for master 2 is reported among the peer
       // errors. Only the run's own error has to be clear.
       EXPECT_FALSE(st.Error);
       EXPECT_EQ(f.m[1]->Content(kStatus0), "kept");
       EXPECT_EQ(f.disc[0]->Content(kStatus0), "kept");
       EXPECT_EQ(f.Writes(), 0);
     }},
    {"owner's copy replaces a newer own copy", 3, 0,
     [](Fixture& f) {
       // By time the order would be 950, 900, 100. Master 1 owns the record, so its copy from 100
       // wins and the own copy's time moves back from 900 to 100.
       f.m[0]->Seed(kDisc1, "mine", SyncTime(900));
       f.m[1]->Seed(kDisc1, "owner's", SyncTime(100));
       f.m[2]->Seed(kDisc1, "third", SyncTime(950));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kDisc1), "owner's");
       EXPECT_EQ(f.m[0]->Time(kDisc1), SyncTime(100));
       EXPECT_EQ(f.m[2]->Content(kDisc1), "third");  // a full run pushes nothing it does not own
     }},
    {"partial delete newer than the owner's copy spreads", 3, 0,
     [](Fixture& f) {
       f.m[1]->Seed(kStatus1, "s", SyncTime(100));
       f.m[2]->Seed(kStatus1, "s", SyncTime(100));
       f.partial = true;
       // The delete at 200 is later than the owner's copy at 100, so it holds for every master,
       // the owner included.
       f.deleted[kStatus1] = SyncTime(200);
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[1]->Content(kStatus1), "<none>");
       EXPECT_EQ(f.m[2]->Content(kStatus1), "<none>");
     }},
    {"partial delete older than the owner's copy does nothing", 3, 0,
     [](Fixture& f) {
       f.m[1]->Seed(kStatus1, "s", SyncTime(300));
       f.m[2]->Seed(kStatus1, "s", SyncTime(100));
       f.partial = true;
       // The owner's copy at 300 is later than the delete at 200. That settles it for all stores:
       // even the copy from 100 at master 2 stays.
       f.deleted[kStatus1] = SyncTime(200);
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.Writes(), 0);
     }},
    {"partial delete of an ownerless object against the latest copy", 3, 0,
     [](Fixture& f) {
       f.m[1]->Seed(kPlain, "p", SyncTime(100));
       f.m[2]->Seed(kPlain, "p", SyncTime(150));
       f.partial = true;
       // With no owner, the newest copy is the measure: 160 is later than 150, so both copies go,
       // including the one from 100.
       f.deleted[kPlain] = SyncTime(160);
       f.updated[kPlain] = true;  // a name in both sets is a delete
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[1]->deletes + f.m[2]->deletes, 2);
     }},
    // The local write lost to a newer copy: this store takes the newer copy in and hands it to
    // the masters with older ones, instead of keeping the local write until a full run (three
    // masters writing one name at once would otherwise stay apart).
    {"partial update with a newer copy elsewhere takes it in and spreads it", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "mine", SyncTime(100));
       f.m[1]->Seed(kPlain, "older", SyncTime(50));
       f.m[2]->Seed(kPlain, "newer", SyncTime(200));
       f.partial = true;
       f.updated[kPlain] = true;
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       for (int i : {0, 1, 2}) {
         EXPECT_EQ(f.m[i]->Content(kPlain), "newer") << i;
         // The time 200 travels with the content. Dating the copies at the moment of writing would
         // make them look newer than their source.
         EXPECT_EQ(f.m[i]->Time(kPlain), SyncTime(200)) << i;
       }
       EXPECT_EQ(f.m[2]->puts, 0);
     }},
    {"partial update: a newer copy that cannot be read leaves every store as it was", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "mine", SyncTime(100));
       f.m[2]->Seed(kPlain, "newer", SyncTime(200));
       // Only reading fails, so the run still learns from the description that master 2 has a
       // newer copy. It then must not push "mine" to master 1, which has none.
       f.m[2]->fail = {"get"};
       f.partial = true;
       f.updated[kPlain] = true;
     },
     [](Fixture& f, const ResyncStatus& st) {
       EXPECT_FALSE(st.Error);
       // The failed read is booked against the peer it came from and does not fail the run.
       EXPECT_EQ(st.PeerSyncErrors[2].Text(), "connection refused");
       EXPECT_EQ(f.Writes(), 0);
     }},
    // Master 1 holds the same copy already (its full run pulled it, which is no local write
    // there): the write still goes to master 2.
    {"partial update with the same copy at one master is pushed to the others", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "mine", SyncTime(100));
       f.m[1]->Seed(kPlain, "mine", SyncTime(100));
       f.partial = true;
       f.updated[kPlain] = true;
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[2]->Content(kPlain), "mine");
       EXPECT_EQ(f.m[2]->Time(kPlain), SyncTime(100));
       EXPECT_EQ(f.m[0]->puts + f.m[1]->puts, 0);
     }},
    {"partial update with the same content newer elsewhere is pushed, not pulled", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "mine", SyncTime(100));
       // The later time, 150 against 100, would normally cause a pull. The digests are equal, so
       // there is nothing to fetch.
       f.m[1]->Seed(kPlain, "mine", SyncTime(150));
       f.partial = true;
       f.updated[kPlain] = true;
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[2]->Content(kPlain), "mine");
       EXPECT_EQ(f.m[0]->puts + f.m[1]->puts, 0);
       EXPECT_EQ(f.m[1]->calls, 1);  // described once, never read
     }},
    {"partial update pushed where the copy differs", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "mine", SyncTime(300));
       f.m[1]->Seed(kPlain, "mine", SyncTime(250));  // same content: not written again
       f.m[2]->Seed(kPlain, "older", SyncTime(200));
       f.partial = true;
       f.updated[kPlain] = true;
       f.updated["data/unrelated"] = false;  // false entries do not count
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[1]->puts, 0);
       EXPECT_EQ(f.m[2]->Content(kPlain), "mine");
       EXPECT_EQ(f.m[2]->Time(kPlain), SyncTime(300));
       // A partial run asks for the named objects only, and the entry set to false costs no call
       // either.
       EXPECT_EQ(f.m[0]->calls, 3);  // two descriptions and one read: no listing
     }},
    {"absent master: discovery stores take over", 3, 2,
     [](Fixture& f) {
       // Nulling the slot keeps the other ordinals in place and is what brings the discovery
       // stores in.
       f.c.PeerStores[2] = nullptr;
       f.m[0]->Seed(kDisc0, "mine", SyncTime(100));
       f.m[1]->Seed(kDisc0, "mine", SyncTime(100));
       f.m[0]->Seed(kDisc2, "old 2", SyncTime(100));
       // For kDisc2 the copies are dated 100 in the own store and 500 and 600 in the discovery
       // stores; the owner is absent, so the newest, 600, is taken in.
       f.disc[0]->Seed(kDisc2, "new 2", SyncTime(500));
       f.disc[1]->Seed(kDisc2, "newest 2", SyncTime(600));
       f.disc[1]->Seed(kDisc1, "older 1", SyncTime(50));
       f.m[1]->Seed(kDisc1, "1", SyncTime(80));
       // One discovery store failing must not keep the own record from the next one, and its error
       // belongs in DiscoveryStoreErrors, not in the run's error.
       f.disc[0]->fail = {"put"};
     },
     [](Fixture& f, const ResyncStatus& st) {
       EXPECT_FALSE(st.Error);
       EXPECT_EQ(st.PeerSyncErrors[2].Text(),
                 "Peer member error: master 2 is undefined during secrets sync");
       EXPECT_FALSE(st.PeerSyncErrors[1]);
       EXPECT_EQ(st.DiscoveryStoreErrors.Text(), "connection refused");
       EXPECT_EQ(f.disc[1]->Content(kDisc0), "mine");
       EXPECT_EQ(f.disc[1]->Time(kDisc0), SyncTime(100));
       EXPECT_EQ(f.m[0]->Content(kDisc2), "newest 2");
       EXPECT_EQ(f.m[0]->Time(kDisc2), SyncTime(600));
       EXPECT_EQ(f.m[0]->Content(kDisc1), "1");  // the discovery copy is older
     }},
    {"own store fails to list", 3, 0,
     [](Fixture& f) {
       // Without its own listing the master cannot tell a missing record from an unread one, so
       // the run stops with this error before writing to any store.
       f.m[0]->fail = {"list"};
       f.m[1]->Seed(kPlain, "p", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       EXPECT_EQ(st.Error.Text(), "connection refused");
       EXPECT_EQ(f.Writes(), 0);
     }},
    {"invalid owner follows the newest copy", 3, 0,
     [](Fixture& f) {
       // The name parses to owner 5, but there are only masters 0 to 2. It is handled like a name
       // without an owner, and 200 beats 100.
       f.m[1]->Seed("data/master/status-master-agent-5.yaml", "old", SyncTime(100));
       f.m[2]->Seed("data/master/status-master-agent-5.yaml", "new", SyncTime(200));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content("data/master/status-master-agent-5.yaml"), "new");
     }},
    {"failed peer listing: recorded, own records still pushed", 3, 1,
     [](Fixture& f) {
       f.m[2]->fail = {"list"};
       f.m[0]->Seed(kStatus0, "s", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       EXPECT_FALSE(st.Error);
       EXPECT_EQ(st.PeerSyncErrors[2].Text(), "connection refused");
       EXPECT_EQ(f.m[1]->Content(kStatus0), "s");
       EXPECT_EQ(f.m[2]->Content(kStatus0), "s");  // counted as missing, so pushed
       // A failed listing is not the same as an absent master: the store is still tried for
       // pushes, and the discovery stores are not used.
       EXPECT_EQ(f.disc[0]->Content(kStatus0), "<none>");
     }},
    {"a peer that times out is not asked again in the run", 3, 0,
     [](Fixture& f) {
       f.m[2]->fail = {"put", "get"};
       // The timeout kind, not the text, sets this error apart from the plain "connection refused"
       // of the other cases.
       f.m[2]->fail_err = Error::New("Put: operation timed out").WithKind(lib::errors::kTimeout);
       f.m[0]->Seed(kStatus0, "s", SyncTime(100));
       f.m[0]->Seed(kDisc0, "d", SyncTime(100));
       f.m[2]->Seed(kPlain, "p", SyncTime(100));  // would be pulled from 2
     },
     [](Fixture& f, const ResyncStatus& st) {
       EXPECT_FALSE(st.Error);
       EXPECT_EQ(st.PeerSyncErrors[2].Text(), "Put: operation timed out");
       // Two own records and one pull would need three more calls after the listing. The first put
       // times out, and the second put and the read are left out.
       EXPECT_EQ(f.m[2]->calls, 2);  // the listing and one put
       EXPECT_EQ(f.m[1]->Content(kStatus0), "s");
       EXPECT_EQ(f.m[1]->Content(kDisc0), "d");
       // Master 2 is the only holder, so giving up on it means that the object does not arrive in
       // this run.
       EXPECT_EQ(f.m[0]->Content(kPlain), "<none>");
     }},
    {"names the own store does not admit are left alone", 3, 1,
     [](Fixture& f) {
       // Refuses every name without "status-master-" in it, so the discovery records and "data/a"
       // stay out while the status objects pass.
       f.m[0]->refused = [](std::string_view n) {
         return n.find("status-master-") == std::string_view::npos;
       };
       f.c.PeerStores[2] = nullptr;  // so that the discovery fallback runs too
       f.m[1]->Seed("data/a", "a", SyncTime(100));
       f.m[1]->Seed(kDisc1, "d1", SyncTime(100));
       f.disc[0]->Seed(kDisc2, "d2", SyncTime(100));
       f.m[1]->Seed(kStatus0, "stale", SyncTime(50));
       f.m[0]->Seed(kStatus0, "s", SyncTime(100));
       f.m[1]->Seed(kStatus1, "s1", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       // The names have to be dropped before a write is tried: a put refused by the own store
       // would end the run with an error, as the last case of the table shows.
       EXPECT_FALSE(st.Error) << st.Error.Text();
       EXPECT_FALSE(st.PeerSyncErrors[1]) << st.PeerSyncErrors[1].Text();
       EXPECT_EQ(f.m[1]->Content(kStatus0), "s");
       EXPECT_EQ(f.m[0]->Content(kStatus1), "s1");  // the owner's status still comes in
       EXPECT_EQ(f.m[0]->puts, 1);
       EXPECT_EQ(f.m[0]->Content("data/a"), "<none>");
     }},
    {"names no object can have in a peer's listing are left alone", 3, 0,
     [](Fixture& f) {
       // A control character, a trailing slash, an empty name and a doubled slash, all placed next
       // to one valid object that must still come through.
       for (const char* bad : {"data/\tstray", "data/master/", "", "data//x"}) {
         f.m[1]->extra_listed.push_back(ObjectInfo{
             bad, 1, SyncTime(100), lib::digest::Sha256Hex("x"), lib::digest::Sha256Hex("x")});
       }
       f.m[1]->Seed("data/a", "a", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content("data/a"), "a");
       // The listing must hold "data/a" alone, which shows that none of the four names was stored
       // under any form.
       EXPECT_EQ(f.m[0]->ListObjects("").objects.size(), 1u);
     }},
    // Copies dated ahead of this master's clock by more than the bound count as older than every
    // copy dated within it, and none is left dated ahead in the own store.
    {"own copy dated ahead: an older copy elsewhere is pulled with its time", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "ahead", kAhead);
       // The own time is far greater, yet it lies beyond the bound and so ranks below 100. The
       // copy that replaces it keeps its time, as that one is in order.
       f.m[1]->Seed(kPlain, "written", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), "written");
       EXPECT_EQ(f.m[0]->Time(kPlain), SyncTime(100));
     }},
    {"a copy dated ahead elsewhere is not pulled over an older own copy", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "written", SyncTime(100));
       // The mirror of the case before: the same ranking, this time in favour of the own copy.
       f.m[1]->Seed(kPlain, "ahead", kAhead);
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.Writes(), 0);
     }},
    {"a copy dated within the bound is pulled with its time", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "written", SyncTime(100));
       f.m[1]->Seed(kPlain, "within", kWithin);
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), "within");
       // At 840 s ahead of the clock the time still counts as genuine, so it wins over 100 and is
       // stored unchanged rather than cut back to now.
       EXPECT_EQ(f.m[0]->Time(kPlain), kWithin);
     }},
    {"the only copy dated ahead is pulled dated now", 3, 0,
     [](Fixture& f) { f.m[1]->Seed(kPlain, "ahead", kAhead); },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), "ahead");
       // With no better copy the content is kept and only its time replaced. Storing kAhead would
       // carry the wrong date on to this master.
       EXPECT_EQ(f.m[0]->Time(kPlain), kNow);
       EXPECT_EQ(f.m[1]->puts, 0);  // a full run pushes nothing it does not own
     }},
    {"own copy dated ahead, the same content elsewhere: dated now", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "ahead", kAhead);
       f.m[1]->Seed(kPlain, "ahead", kAhead + std::chrono::hours(1));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), "ahead");
       EXPECT_EQ(f.m[0]->Time(kPlain), kNow);
       // The contents agree, so nothing is fetched for its content; the one write stores the own
       // object again with the time set to now.
       EXPECT_EQ(f.m[0]->puts, 1);
     }},
    {"copies dated ahead among themselves: the greater digest, dated now", 3, 0,
     [](Fixture& f) {
       // The own copy is dated an hour later and still loses. Among times beyond the bound the
       // order means nothing, so only the digests are compared.
       f.m[0]->Seed(kPlain, TieLoser("a", "b"), kAhead + std::chrono::hours(1));
       f.m[1]->Seed(kPlain, TieWinner("a", "b"), kAhead);
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[0]->Content(kPlain), TieWinner("a", "b"));
       EXPECT_EQ(f.m[0]->Time(kPlain), kNow);
     }},
    {"partial update pushed over copies dated ahead", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kPlain, "written", SyncTime(200));
       // Both peers look newer than 200, but their times are out of bounds. The local write
       // therefore counts as the latest and keeps its time of 200 everywhere.
       f.m[1]->Seed(kPlain, "ahead", kAhead);
       f.m[2]->Seed(kPlain, "ahead", kAhead);
       f.partial = true;
       f.updated[kPlain] = true;
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       for (int i : {0, 1, 2}) {
         EXPECT_EQ(f.m[i]->Content(kPlain), "written") << i;
         EXPECT_EQ(f.m[i]->Time(kPlain), SyncTime(200)) << i;
       }
     }},
    {"partial delete spreads over a copy dated ahead", 3, 0,
     [](Fixture& f) {
       f.m[1]->Seed(kPlain, "ahead", kAhead);
       f.m[2]->Seed(kPlain, "p", SyncTime(100));
       f.partial = true;
       // The delete at 300 is measured against the copy from 100, since the one dated ahead ranks
       // below it; both are then removed.
       f.deleted[kPlain] = SyncTime(300);
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       EXPECT_EQ(f.m[1]->Content(kPlain), "<none>");
       EXPECT_EQ(f.m[2]->Content(kPlain), "<none>");
     }},
    {"owner's record dated ahead is taken in dated now", 3, 0,
     [](Fixture& f) {
       f.m[1]->Seed(kDisc1, "owner's", kAhead);
       f.m[2]->Seed(kStatus1, "owner's", kAhead);
       f.m[1]->Seed(kStatus1, "owner's", kAhead);
       // The own store already has the owner's content, so equal digests alone must not end the
       // matter: the date has to be corrected too. kDisc1 covers the case with no own copy.
       f.m[0]->Seed(kStatus1, "owner's", kAhead);
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       for (const auto& name : {kDisc1, kStatus1}) {
         EXPECT_EQ(f.m[0]->Content(name), "owner's") << name;
         EXPECT_EQ(f.m[0]->Time(name), kNow) << name;
       }
       EXPECT_EQ(f.m[1]->puts + f.m[2]->puts, 0);
     }},
    {"own record dated ahead goes out dated now", 3, 0,
     [](Fixture& f) {
       f.m[0]->Seed(kDisc0, "mine", kAhead);
       f.m[1]->Seed(kDisc0, "old", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       NoErrors(st);
       for (int i : {0, 1, 2}) {
         EXPECT_EQ(f.m[i]->Content(kDisc0), "mine") << i;
         // Index 0 is included because the own object is dated anew as well. If only the pushed
         // copies were, the own store would keep the time ahead.
         EXPECT_EQ(f.m[i]->Time(kDisc0), kNow) << i;
       }
     }},
    {"own store refusing a pulled copy ends the run after the own records", 3, 0,
     [](Fixture& f) {
       // Only writes to the own store fail. Pushing the own records needs reads from it, so they
       // still go out to the peers.
       f.m[0]->fail = {"put"};
       f.m[0]->fail_err = Error::New("Cannot store files other than ...");
       f.m[1]->Seed("data/a", "a", SyncTime(100));
       f.m[1]->Seed(kStatus0, "stale", SyncTime(50));
       f.m[0]->Seed(kStatus0, "s", SyncTime(100));
     },
     [](Fixture& f, const ResyncStatus& st) {
       // A failed write to the own store is the run's error, whereas the same failure at a peer
       // would be noted under that peer and the run would go on.
       EXPECT_EQ(st.Error.Text(), "Cannot store files other than ...");
       EXPECT_EQ(f.m[1]->Content(kStatus0), "s");
       EXPECT_EQ(f.m[2]->Content(kStatus0), "s");
     }},
};

class ControllerCases : public ::testing::TestWithParam<Case> {};

TEST_P(ControllerCases, Run) {
  const Case& c = GetParam();
  // A new Fixture for each row keeps counters, stores and controller settings from one case out of
  // the next.
  Fixture f(c.masters, c.discovery);
  c.setup(f);
  ResyncStatus st = f.partial ? f.c.ResyncPartial(&f.updated, &f.deleted) : f.c.Resync();
  // Holds for runs that fail or return early too, and the checks depend on it when they index
  // PeerSyncErrors by master.
  EXPECT_EQ(st.PeerSyncErrors.size(), static_cast<size_t>(c.masters));
  c.check(f, st);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  // Test names may hold only letters, digits and underscores, so "own store fails to list" becomes
  // "own_store_fails_to_list". The cast keeps a negative char from reaching isalnum, for which
  // that is undefined.
  for (const char* p = info.param.name; *p != 0; ++p)
    out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ControllerCases, ::testing::ValuesIn(kCases), CaseName);

TEST(DistributedController, FileOwnerMaster) {
  EXPECT_EQ(DistributedController::FileOwnerMaster("data/master/discovery-master-1.yaml"), 1);
  // Only the last part of the path matters, so another directory, or none as below, gives the same
  // owner.
  EXPECT_EQ(DistributedController::FileOwnerMaster("data/node/discovery-master-1.yaml"), 1);
  EXPECT_EQ(DistributedController::FileOwnerMaster("data/master/status-master-agent-12.yaml"), 12);
  EXPECT_EQ(DistributedController::FileOwnerMaster("status-master-0.yaml"), 0);
  // A leading zero is not accepted; otherwise two different names could stand for master 1's
  // record.
  EXPECT_EQ(DistributedController::FileOwnerMaster("data/master/discovery-master-01.yaml"), -1);
  // Twenty digits do not fit even in 64 bits. The result is "no owner" and not a wrapped number
  // that might match a real master.
  EXPECT_EQ(DistributedController::FileOwnerMaster(
                "data/master/discovery-master-99999999999999999999.yaml"),
            -1);
  EXPECT_EQ(DistributedController::FileOwnerMaster("data/master/manifest.yaml"), -1);
}

// Copies that tie on their time converge whichever master runs first: each master's full run
// takes the one with the greater digest, and a second round changes nothing.
TEST(DistributedController, TiesConvergeFromEveryMaster) {
  for (int first = 0; first < 3; ++first) {
    std::vector<std::shared_ptr<StubStore>> m;
    for (int i = 0; i < 3; ++i) m.push_back(std::make_shared<StubStore>());
    m[0]->Seed(kPlain, "zero", SyncTime(100));
    m[1]->Seed(kPlain, "one", SyncTime(100));
    m[2]->Seed(kPlain, "two", SyncTime(100));
    // The greatest digest of the three, found pairwise; the order of the pairs does not matter.
    std::string want = TieWinner(TieWinner("zero", "one"), "two");
    auto run = [&](int me) {
      // A new controller for each run, so that only the stores carry anything over from one master
      // to the next.
      DistributedController c;
      c.CurrentMasterOrdinal = me;
      for (auto& s : m) c.PeerStores.push_back(s);
      NoErrors(c.Resync());
    };
    // Starting from 1, for example, the masters run in the order 1, 2, 0.
    for (int k = 0; k < 3; ++k) run((first + k) % 3);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(m[i]->Content(kPlain), want) << "first " << first << ", master " << i;
    int writes = 0;
    for (auto& s : m) writes += s->puts;
    for (int me = 0; me < 3; ++me) run(me);
    int again = 0;
    // The counters are not reset, so this sum covers both rounds and equals the earlier one only
    // if the second round wrote nothing.
    for (auto& s : m) again += s->puts;
    EXPECT_EQ(again, writes) << "first " << first;
  }
}

TEST(DistributedController, MissingOwnStore) {
  Fixture f;
  // A null slot for another master is only that peer's error, but the own store is needed for
  // everything, so here the run itself fails.
  f.c.PeerStores[0] = nullptr;
  EXPECT_EQ(f.c.Resync().Error.Text(), "Store error: own local store is not available");
}

}  // namespace
}  // namespace tolvo::objectstore
