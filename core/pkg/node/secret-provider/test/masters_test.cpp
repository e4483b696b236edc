// Three masters, each an agent store server over its own directory store wrapped by a resync
// filter, and a fourth server that belongs to no master (the discovery store), all on loopback
// HTTPS with a test CA made by the openssl command-line tool.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/resync.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "core/pkg/node/secret-provider/test/masters_fixture.h"
#include "lib/digest/sha256.h"
#include "lib/fs/fd.h"
#include "lib/gofmt/gofmt.h"
#include "testing/pki/loopback_pki.h"
#include "testing/wait/wait.h"

namespace tolvo::secretprovider {
namespace {

using namespace mastertest;

namespace os = objectstore;
using lib::value::Map;
using lib::value::Value;
using namespace std::chrono_literals;

std::string ContentOf(os::ObjectStore& s, const std::string& name) {
  auto g = s.GetObject(name);
  return g.err ? "<none>" : g.content;
}

// Three masters' servers on loopback, each master wired to the other two (no discovery store).
bool UpAndWired(Master (&m)[3], const Pki& pki, int (&ports)[3]) {
  for (int i = 0; i < 3; ++i) {
    m[i].Up(pki, -1);
    if (!m[i].server) return false;
    ports[i] = m[i].server->port;
  }
  for (int i = 0; i < 3; ++i) Wire(m, i, pki, ports, {});
  return true;
}

TEST(MastersInStep, PutsDeletesAndAMasterThatWasDown) {
  Pki pki;
  Master m[3];
  auto discovery = std::make_shared<os::InMemStore>();
  auto disc_server = Serve(pki, -1, discovery);
  ASSERT_TRUE(disc_server);
  for (auto& x : m) {
    x.Up(pki, -1);
    ASSERT_TRUE(x.server);
  }
  const int ports[3] = {m[0].server->port, m[1].server->port, m[2].server->port};
  auto wire = [&](int i) {
    Wire(m, i, pki, ports, {Client(pki, disc_server->port)});
    m[i].filter->StartResyncProcess();
  };
  for (int i = 0; i < 3; ++i) wire(i);
  auto client0 = Client(pki, ports[0]);
  auto client1 = Client(pki, ports[1]);
  const auto t =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - 10s);

  // A put on one master is on the other two, with its time.
  ASSERT_FALSE(client0->PutObject("data/master/manifest.yaml", "manifest v1", t));
  for (int i : {1, 2}) {
    EXPECT_TRUE(WaitUntil([&] {
      return ContentOf(*m[i].store, "data/master/manifest.yaml") == "manifest v1";
    })) << "master "
        << i;
    EXPECT_EQ(m[i].store->GetObjectInfo("data/master/manifest.yaml").info->ModTime, t);
  }

  // A delete on another master spreads.
  ASSERT_TRUE(WaitUntil([&] { return Settled(m); }));
  ASSERT_FALSE(client1->DeleteObject("data/master/manifest.yaml"));
  for (int i : {0, 2}) {
    EXPECT_TRUE(WaitUntil([&] {
      return os::IsNotExist(m[i].store->GetObjectInfo("data/master/manifest.yaml").err);
    })) << "master "
        << i;
  }

  // Master 2 goes down: the other two stay in step, and master 0's own records go to the
  // discovery store as well.
  m[2].Stop();
  ASSERT_FALSE(client0->PutObject("data/node/node.tgz", "node package", t));
  ASSERT_FALSE(client0->PutObject("data/master/status-master-seeder-0.yaml", "status 0", t));
  EXPECT_TRUE(
      WaitUntil([&] { return ContentOf(*m[1].store, "data/node/node.tgz") == "node package"; }));
  EXPECT_TRUE(WaitUntil([&] {
    return ContentOf(*m[1].store, "data/master/status-master-seeder-0.yaml") == "status 0";
  }));
  EXPECT_TRUE(WaitUntil([&] {
    return ContentOf(*discovery, "data/master/status-master-seeder-0.yaml") == "status 0";
  }));
  EXPECT_TRUE(WaitUntil([&] {
    auto st = m[0].filter->ProcessStatus();
    return st.LastResyncStatus.PeerSyncErrors.size() == 3 && st.LastResyncStatus.PeerSyncErrors[2];
  }));
  EXPECT_FALSE(m[0].filter->ProcessStatus().LastResyncStatus.PeerSyncErrors[1]);
  EXPECT_EQ(ContentOf(*m[2].store, "data/node/node.tgz"), "<none>");

  // It comes back on its address with its directory and catches up in its first full run.
  m[2].Up(pki, ports[2]);
  ASSERT_TRUE(m[2].server);
  wire(2);
  EXPECT_TRUE(
      WaitUntil([&] { return ContentOf(*m[2].store, "data/node/node.tgz") == "node package"; }));
  EXPECT_TRUE(WaitUntil([&] {
    return ContentOf(*m[2].store, "data/master/status-master-seeder-0.yaml") == "status 0";
  }));
  EXPECT_EQ(m[2].store->GetObjectInfo("data/node/node.tgz").info->ModTime, t);
  EXPECT_TRUE(WaitUntil([&] { return m[2].filter->ProcessStatus().ResyncCounter >= 1; }));
  EXPECT_FALSE(m[2].filter->ProcessStatus().LastResyncStatus.Joined());

  // Writes on the returned master reach the others again.
  auto client2 = Client(pki, ports[2]);
  ASSERT_FALSE(client2->PutObject("data/client/c", "from 2", t + 1s));
  for (int i : {0, 1}) {
    EXPECT_TRUE(WaitUntil([&] { return ContentOf(*m[i].store, "data/client/c") == "from 2"; }))
        << "master " << i;
  }
}

// Copies written while the masters' clocks were years ahead stay in their stores once the clocks
// are right: master 2 holds node.tgz dated ten years ahead, every master a manifest dated 10, 20
// and 30 years ahead (as each hop of a shifted clock dated it again), master 1 its status
// document dated ahead. None of them wins over a copy written at the right time: node.tgz
// comes to master 2 from the others, a later write at master 1 reaches every master, and once
// the masters are in step no store holds a copy dated ahead; the manifest and the status
// document that nobody wrote again are everywhere, dated now.
TEST(MastersInStep, NoCopyDatedAheadOutlivesItsClock) {
  Pki pki;
  Master m[3];
  int ports[3];
  ASSERT_TRUE(UpAndWired(m, pki, ports));
  const auto now = std::chrono::system_clock::now();
  const auto years = [&](int n) { return now + std::chrono::hours(24 * 365 * n); };
  const std::string node = "data/node/node.tgz", manifest = "data/master/manifest.yaml",
                    status1 = "data/master/status-master-agent-1.yaml";
  ASSERT_FALSE(m[0].store->PutObject(node, "before", now - 1h));
  ASSERT_FALSE(m[1].store->PutObject(node, "before", now - 1h));
  ASSERT_FALSE(m[2].store->PutObject(node, "made ahead", years(10)));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(m[i].store->PutObject(manifest, "m", years(10 * (i + 1))));
  ASSERT_FALSE(m[1].store->PutObject(status1, "status 1", years(10)));

  for (auto& x : m) x.filter->StartResyncProcess();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return m[i].filter->ProcessStatus().ResyncCounter >= 1; }))
        << "master " << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return Settled(m); }));
  EXPECT_TRUE(WaitUntil([&] { return ContentOf(*m[2].store, node) == "before"; }));

  // A later write at master 1, through its server as its agent writes: on every master.
  ASSERT_FALSE(Client(pki, ports[1])->PutObject(node, "later", std::chrono::system_clock::now()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(WaitUntil([&] { return ContentOf(*m[i].store, node) == "later"; }))
        << "master " << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return Settled(m); }));
  // Another full run at every master finds nothing to change.
  for (int i = 0; i < 3; ++i) {
    auto st = m[i].filter->DistributedController.Resync();
    EXPECT_FALSE(st.Joined()) << "master " << i << ": " << st.Joined().Text();
  }
  const auto bound = std::chrono::system_clock::now() + os::RemoteStoreHandler::kMaxClockSkew;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("master " + std::to_string(i));
    EXPECT_EQ(ContentOf(*m[i].store, node), "later");
    EXPECT_EQ(ContentOf(*m[i].store, manifest), "m");
    EXPECT_EQ(ContentOf(*m[i].store, status1), "status 1");
    auto list = m[i].store->ListObjects("");
    ASSERT_FALSE(list.err) << list.err.Text();
    EXPECT_EQ(list.objects.size(), 3u);
    for (const auto& o : list.objects) {
      EXPECT_LE(o.ModTime, bound) << o.Name << " " << lib::gofmt::FormatRFC3339Nano(o.ModTime);
      EXPECT_GE(o.ModTime, now - 1h) << o.Name;
    }
  }
}

// Holds the first description asked of one name until released: the run that asks waits there,
// so that the test can make another master act in between.
class HeldDescription : public os::FilterObjectStore {
 public:
  HeldDescription(os::ObjectStorePtr store, std::string name)
      : FilterObjectStore(std::move(store)), name_(std::move(name)) {}

  os::InfoResult GetObjectInfo(std::string_view name) override {
    if (name == name_) {
      std::unique_lock lock(mu_);
      if (!asked_) {
        asked_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, testwait::kPatience, [&] { return released_; });
      }
    }
    return FilterObjectStore::GetObjectInfo(name);
  }
  bool WaitAsked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::kPatience, [&] { return asked_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
};

// The order of events that once kept a put from a master: master 1's full run pulls the new
// object from master 0 after master 0 took the put and before master 0's partial run asks
// master 1 for it. Master 0 then finds the same copy at master 1; the pull is no local write at
// master 1, so the push to master 2 is master 0's alone. No full run comes after the starts
// (the fixture's filters have none), so master 2 gets the object from master 0's partial run.
TEST(MastersInStep, APutThatAnotherMastersFullRunPulledFirstStillSpreads) {
  Pki pki;
  Master m[3];
  for (auto& x : m) {
    x.Up(pki, -1);
    ASSERT_TRUE(x.server);
  }
  const int ports[3] = {m[0].server->port, m[1].server->port, m[2].server->port};
  const std::string name = "data/master/manifest.yaml";
  for (int i = 0; i < 3; ++i) Wire(m, i, pki, ports, {});
  auto& peers0 = m[0].filter->DistributedController.PeerStores;
  auto held = std::make_shared<HeldDescription>(peers0[1], name);
  peers0[1] = held;
  for (auto& x : m) x.filter->StartResyncProcess();
  ASSERT_TRUE(WaitUntil([&] { return Settled(m); }));
  const auto t =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - 10s);

  // Master 0 takes the put; its partial run stops at asking master 1.
  ASSERT_FALSE(Client(pki, ports[0])->PutObject(name, "manifest v1", t));
  ASSERT_TRUE(held->WaitAsked());
  // Master 1's full run pulls the object meanwhile.
  auto full = m[1].filter->DistributedController.Resync();
  EXPECT_FALSE(full.Joined()) << full.Joined().Text();
  ASSERT_EQ(ContentOf(*m[1].store, name), "manifest v1");
  EXPECT_EQ(ContentOf(*m[2].store, name), "<none>");
  held->Release();

  ASSERT_TRUE(WaitUntil([&] { return ContentOf(*m[2].store, name) == "manifest v1"; }));
  EXPECT_EQ(m[2].store->GetObjectInfo(name).info->ModTime, t);
  ASSERT_TRUE(WaitUntil([&] { return Settled(m); }));
  for (auto& x : m) {
    auto st = x.filter->ProcessStatus().LastResyncStatus;
    EXPECT_FALSE(st.Joined()) << st.Joined().Text();
  }
}

// A master that accepts connections and never answers costs a run one request time limit.
TEST(MastersInStep, StalledPeer) {
  Pki pki;
  lib::fs::UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(sock.Get(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock.Get(), 16), 0);  // connections complete in the backlog; nothing is read
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto own = std::make_shared<os::InMemStore>();
  auto other = std::make_shared<os::InMemStore>();
  const auto t = std::chrono::system_clock::now();
  for (const char* name :
       {"data/master/discovery-master-0.yaml", "data/master/status-master-seeder-0.yaml",
        "data/master/status-master-agent-0.yaml"}) {
    ASSERT_FALSE(own->PutObject(name, "mine", t));
  }
  os::DistributedController c;
  c.CurrentMasterOrdinal = 0;
  c.PeerStores = {
      own, std::make_shared<os::MultiStore>(std::vector{Client(pki, port, 300ms)}, true), other};
  const auto begin = std::chrono::steady_clock::now();
  auto st = c.Resync();
  const auto took = std::chrono::steady_clock::now() - begin;
  sock.Reset();
  EXPECT_FALSE(st.Error);
  ASSERT_TRUE(st.PeerSyncErrors[1]);
  EXPECT_TRUE(st.PeerSyncErrors[1].IsTimeout()) << st.PeerSyncErrors[1].Text();
  EXPECT_FALSE(st.PeerSyncErrors[1].IsList()) << st.PeerSyncErrors[1].Text();  // asked once
  EXPECT_LT(took, 20s);  // far below the default limit the request would have without its own
  EXPECT_EQ(other->ListObjects("").objects.size(), 3u);
}

// Inputs that once stopped synchronisation or kept it from converging, each introduced at one
// master: a stray file whose name no object can have, an upload of a name ending in "/", an
// upload dated an hour ahead, and two copies of one object with the same time and different
// content. Every master's full run completes, and afterwards the three stores hold the same.
TEST(MastersInStep, StrayNamesFutureUploadsAndTies) {
  Pki pki;
  Master m[3];
  int ports[3];
  ASSERT_TRUE(UpAndWired(m, pki, ports));
  const auto t =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - 10s);

  // Master 0: an object to spread, and a stray file beside it.
  ASSERT_FALSE(m[0].store->PutObject("data/master/manifest.yaml", "manifest", t));
  std::ofstream(m[0].dir + "/data/master/stray\tname") << "stray";
  // Master 1: a name ending in "/" is refused and leaves no file where a directory belongs.
  Error slash = Client(pki, ports[1])->PutObject("data/master/", "x", t);
  ASSERT_TRUE(slash);
  EXPECT_NE(slash.Text().find("Path error: object names ending with a slash are not allowed"),
            std::string::npos)
      << slash.Text();
  // Master 2: an upload dated an hour ahead is refused.
  Error future = Client(pki, ports[2])
                     ->PutObject("data/client/future", "f", std::chrono::system_clock::now() + 1h);
  ASSERT_TRUE(future);
  EXPECT_NE(future.Text().find("too far in the future"), std::string::npos) << future.Text();
  // A tie: masters 0 and 2 hold one content, master 1 another with the same time.
  const std::string a = "tie a", b = "tie b";
  const std::string winner = lib::digest::Sha256Hex(a) > lib::digest::Sha256Hex(b) ? a : b;
  for (int i : {0, 2}) ASSERT_FALSE(m[i].store->PutObject("data/node/tie", a, t));
  ASSERT_FALSE(m[1].store->PutObject("data/node/tie", b, t));

  // Each master starts with a full run.
  for (auto& x : m) x.filter->StartResyncProcess();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return m[i].filter->ProcessStatus().ResyncCounter >= 1; }))
        << "master " << i;
    auto st = m[i].filter->ProcessStatus().LastResyncStatus;
    EXPECT_FALSE(st.Joined()) << "master " << i << ": " << st.Joined().Text();
  }
  for (auto& x : m) {
    x.filter->StopResyncProcess();
    ASSERT_TRUE(x.filter->WaitResyncProcess(testwait::kPatience));
  }

  // A second full run at every master finds the stores in step: no error and nothing to copy.
  auto snapshot = [&](int i) {
    std::vector<std::string> out;
    auto list = m[i].store->ListObjects("");
    EXPECT_FALSE(list.err);
    for (auto& o : list.objects) {
      out.push_back(o.Name + " " + o.SHA256hash + " " + lib::gofmt::FormatRFC3339Nano(o.ModTime));
    }
    return out;
  };
  const auto before = snapshot(0);
  for (int i = 0; i < 3; ++i) {
    auto st = m[i].filter->DistributedController.Resync();
    EXPECT_FALSE(st.Joined()) << "master " << i << ": " << st.Joined().Text();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(snapshot(i), before) << "master " << i;
    EXPECT_EQ(ContentOf(*m[i].store, "data/master/manifest.yaml"), "manifest") << "master " << i;
    EXPECT_EQ(ContentOf(*m[i].store, "data/node/tie"), winner) << "master " << i;
    EXPECT_EQ(ContentOf(*m[i].store, "data/client/future"), "<none>") << "master " << i;
  }
  EXPECT_EQ(before.size(), 2u);
  struct stat st;
  ASSERT_EQ(::stat((m[1].dir + "/data/master").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace tolvo::secretprovider
