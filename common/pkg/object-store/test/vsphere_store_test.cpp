/*
 * Runs VMWareVSphereStore against a vCenter simulator that each test starts for itself, and skips
 * the test where the simulator cannot run. Open builds a store on the simulator's datacenter and
 * datastore, and Of gives the concrete type when a test needs the session client or the password.
 * The tests cover the shared store contract, folder listings, a failed move, session renewal,
 * construction errors and TLS checks. Errors are matched by their leading or inner text, since the
 * rest varies from run to run.
 */
#include "common/pkg/object-store/vsphere_store.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "testing/storecontract/store_contract.h"
#include "testing/vcsim/vcsim.h"

namespace tolvo::objectstore {
namespace {

namespace vs = lib::vsphere;
using std::chrono::seconds;

// Puts need a time, but the store does not keep it, so no test here compares it with what is read
// back.
const TimePoint kNow(seconds(1600000000));

// An empty url stands for the simulator's own address. The default password contains "&", which
// has to be escaped in the XML of the login request, so a plain Open exercises that too.
Result<ObjectStorePtr> Open(const testing::Vcsim& sim, const std::string& path = "secret-store",
                            const std::string& password = "s3cr&t", bool insecure = false,
                            const std::string& url = "") {
  VSphereStoreOptions o;
  o.call_timeout = seconds(60);
  o.task_limit = seconds(60);
  o.proxy_from_environment = false;
  return NewVMWareVSphereStore(url.empty() ? sim.Base() : url, insecure, "user", password,
                               sim.Datacenter(), sim.Datastore(), path, o);
}

// The cast is unchecked and holds only for pointers that came from NewVMWareVSphereStore. The
// reference is valid as long as the pointer it was taken from.
VMWareVSphereStore& Of(const ObjectStorePtr& s) { return static_cast<VMWareVSphereStore&>(*s); }

// Sorting keeps the tests independent of listing order. The listing's error is not looked at here,
// so a failed listing shows up as missing names.
std::vector<std::string> Sorted(const ListResult& r) {
  auto v = testing::Names(r);
  std::sort(v.begin(), v.end());
  return v;
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would go on. It also declares sim in the test's own scope, where
// it lives until the test ends.
#define REQUIRE_SIM(sim) \
  testing::Vcsim sim;    \
  if (!sim.Running()) GTEST_SKIP() << sim.Why()

TEST(VSphereStore, Contract) {
  REQUIRE_SIM(sim);
  auto store = Open(sim);
  ASSERT_TRUE(store) << store.error().Text();
  testing::RunStoreContract(
      **store, {.keeps_mod_time = false, .sha256 = false, .etags = false, .folder_listing = true});
}

// The store at the datastore's root: names are the files' paths there.
TEST(VSphereStore, EmptyDatastorePath) {
  REQUIRE_SIM(sim);
  auto store = Open(sim, "");
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_FALSE((*store)->PutObject("tolvo-root/a", "1", kNow));
  ASSERT_FALSE((*store)->PutObject("tolvo-root/b/c", "22", kNow));
  // The folder is named without a trailing slash, and the file one level further down is found as
  // well.
  EXPECT_EQ(Sorted((*store)->ListObjects("tolvo-root")),
            (std::vector<std::string>{"tolvo-root/a", "tolvo-root/b/c"}));
  auto got = (*store)->GetObject("tolvo-root/b/c");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.content, "22");
  EXPECT_FALSE((*store)->DeleteObject("tolvo-root/a"));
  EXPECT_FALSE((*store)->Close());
}

// Listings are folders at any depth; a file left under a temporary name shows as an object; a
// folder is never an object, so neither read nor deleted.
TEST(VSphereStore, FoldersAndLeftovers) {
  REQUIRE_SIM(sim);
  auto opened = Open(sim);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& s = Of(*opened);
  // Each object holds its own name as content, which the read of "data/master/deep/er/x" further
  // down relies on.
  for (const char* n : {"data/master/master-1.tgz", "data/master/deep/er/x", "data/node/n"}) {
    ASSERT_FALSE(s.PutObject(n, n, kNow)) << n;
  }
  // A leftover of a failed write, put there as the store would have left it.
  auto url = vs::FolderURL(sim.Url(), "secret-store/data/master/master-2.tgz.abcdefg-partial",
                           "DC0", sim.Datastore());
  ASSERT_TRUE(url) << url.error().Text();
  // Uploaded through the store's own client straight to the temporary name, so no put and no move
  // is involved.
  ASSERT_FALSE(vs::UploadFile(*s.vSphereClient, *url, "half"));

  EXPECT_EQ(Sorted(s.ListObjects("data/master")),
            (std::vector<std::string>{"data/master/deep/er/x", "data/master/master-1.tgz",
                                      "data/master/master-2.tgz.abcdefg-partial"}));
  EXPECT_EQ(Sorted(s.ListObjects("data/master/deep/")),
            (std::vector<std::string>{"data/master/deep/er/x"}));
  // A prefix has to name a folder. Two files begin with "master-", yet no folder has that name, so
  // the list is empty.
  EXPECT_TRUE(s.ListObjects("data/master/master-").objects.empty());
  // Three objects put above and the leftover.
  EXPECT_EQ(s.ListObjects("").objects.size(), 4u);

  EXPECT_TRUE(IsNotExist(s.GetObject("data/master/deep").err));
  EXPECT_TRUE(IsNotExist(s.GetObjectInfo("data/master/deep").err));
  EXPECT_TRUE(IsNotExist(s.DeleteObject("data/master/deep")));
  EXPECT_TRUE(IsNotExist(s.GetObject("data/none/x").err));
  EXPECT_TRUE(IsNotExist(s.DeleteObject("data/none/x")));
  // The object below "data/master/deep" is still readable, so the refused delete of that folder
  // did not touch its contents.
  EXPECT_EQ(s.GetObject("data/master/deep/er/x").content, "data/master/deep/er/x");
  // A name with pattern characters matches only itself.
  EXPECT_TRUE(IsNotExist(s.GetObjectInfo("data/master/master-*").err));
  EXPECT_TRUE(IsNotExist(s.DeleteObject("data/master/*")));
  // Still the two files and the nested one: the "*" in the delete was not expanded.
  EXPECT_EQ(s.ListObjects("data/master").objects.size(), 3u);
  EXPECT_FALSE(s.Close());
}

// A write whose move fails keeps the old state: the temporary file is removed, the error names
// both paths and the reference texts of the datacenter and datastore.
TEST(VSphereStore, FailedMoveLeavesNoTemporary) {
  REQUIRE_SIM(sim);
  auto opened = Open(sim);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& s = Of(*opened);
  // Putting "data/dir/x" makes "data/dir" a folder, and this is what the next put runs into when
  // it moves its file to that name.
  ASSERT_FALSE(s.PutObject("data/dir/x", "kept", kNow));
  const Error err = s.PutObject("data/dir", "over a folder", kNow);
  ASSERT_TRUE(err);
  const std::string text = err.Text();
  // The text is checked in pieces because the temporary name has a random part. The "." after
  // "data/dir" is where that suffix begins.
  EXPECT_EQ(text.rfind("cannot move temporary file to permanent src: secret-store/data/dir.", 0),
            0u)
      << text;
  EXPECT_NE(text.find("-partial dest: secret-store/data/dir DC: Datacenter:"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" @ /DC0 datastore:Datastore:"), std::string::npos) << text;
  EXPECT_NE(text.find(" @ /DC0/datastore/" + sim.Datastore() + ": "), std::string::npos) << text;
  // Listings of this store show leftover temporary files as objects, so a single entry under the
  // empty prefix proves that the partial file is gone.
  EXPECT_EQ(Sorted(s.ListObjects("")), (std::vector<std::string>{"data/dir/x"}));
  EXPECT_EQ(s.GetObject("data/dir/x").content, "kept");
  EXPECT_FALSE(s.Close());
}

// Every operation survives one ended session with one login; SOAP requests and file transfers
// (401 from /folder) alike.
TEST(VSphereStore, RenewsAnEndedSessionOnce) {
  REQUIRE_SIM(sim);
  auto opened = Open(sim);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& s = Of(*opened);
  ASSERT_FALSE(s.PutObject("data/node/a", "one", kNow));
  // The order matters: "get" reads the object that "put" wrote, and "delete" removes "data/node/a"
  // after "info" has read it.
  struct Case {
    const char* what;
    std::function<Error()> op;
  } cases[] = {
      {"put (upload)", [&] { return s.PutObject("data/node/b", "two", kNow); }},
      {"list", [&] { return s.ListObjects("data").err; }},
      {"info", [&] { return s.GetObjectInfo("data/node/a").err; }},
      {"get", [&] { return s.GetObject("data/node/b").err; }},
      {"delete", [&] { return s.DeleteObject("data/node/a"); }},
  };
  for (const auto& c : cases) {
    const int before = sim.Logins();
    ASSERT_TRUE(sim.ExpireNextSession()) << c.what;
    const Error err = c.op();
    EXPECT_FALSE(err) << c.what << ": " << err.Text();
    // Exactly one more login: none would mean that the session had not really ended, two that the
    // renewal was repeated.
    EXPECT_EQ(sim.Logins(), before + 1) << c.what;
  }
  EXPECT_EQ(s.GetObject("data/node/b").content, "two");
  EXPECT_TRUE(IsNotExist(s.GetObjectInfo("data/node/a").err));

  // Ended again right after the new login: the operation gives up after one login.
  int before = sim.Logins();
  // With 2, the session made by the new login is ended as well, so the retried request fails in
  // the same way and the store must stop instead of logging in again.
  ASSERT_TRUE(sim.ExpireNextSession(2));
  Error twice = s.GetObjectInfo("data/node/b").err;
  EXPECT_EQ(twice.Text().rfind("Getting NotAuthenticated after successful (?) login attempt: ", 0),
            0u)
      << twice.Text();
  EXPECT_EQ(sim.Logins(), before + 1);
  ASSERT_TRUE(sim.ExpireNextSession(2));
  twice = s.PutObject("data/node/c", "three", kNow);
  // Searched anywhere in the text rather than at its start, since a put may add its own words in
  // front.
  EXPECT_NE(twice.Text().find("Getting NotAuthenticated after successful (?) login attempt"),
            std::string::npos)
      << twice.Text();

  // The new login itself fails.
  s.password = "";
  // The password was emptied on the live store, and the simulator refuses an empty one, as the
  // construction test shows too. The renewal uses the store's current field, so the login fails
  // and its error has to reach the caller.
  ASSERT_TRUE(sim.ExpireNextSession());
  const Error refused = s.ListObjects("data").err;
  EXPECT_NE(refused.Text().find("vSphere ObjectStore: refreshing session: "), std::string::npos)
      << refused.Text();
}

TEST(VSphereStore, ConstructionFailures) {
  REQUIRE_SIM(sim);
  // A trailing "/" gives the same SDK address.
  auto slash = Open(sim, "secret-store", "pw", false, sim.Base() + "/");
  ASSERT_TRUE(slash) << slash.error().Text();
  // Both spellings must end in the same address, with no doubled slash before the SDK path.
  EXPECT_EQ(Of(*slash).vSphereClient->Options().url, sim.Url());
  EXPECT_FALSE((*slash)->Close());

  // An empty password is what the simulator rejects. The error shows the user name but only a mask
  // for the password.
  auto login = Open(sim, "secret-store", "");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Text().rfind(
                "cannot login vSphere: url=" + sim.Url() + ", username=user, password=*****: ", 0),
            0u)
      << login.error().Text();

  VSphereStoreOptions o;
  o.proxy_from_environment = false;
  // The login succeeds here, so the error comes from looking up the datacenter. The next call does
  // the same for the datastore.
  auto dc = NewVMWareVSphereStore(sim.Base(), false, "user", "pw", "DC9", sim.Datastore(), "p", o);
  ASSERT_FALSE(dc);
  EXPECT_EQ(dc.error().Text().rfind("cannot find Datacenter DC9: ", 0), 0u) << dc.error().Text();
  auto ds =
      NewVMWareVSphereStore(sim.Base(), false, "user", "pw", sim.Datacenter(), "nods", "p", o);
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().Text().rfind("cannot find datastore \"nods\" datacenter: \"DC0\": ", 0), 0u)
      << ds.error().Text();

  // The address has no scheme. The "/sdk" in the message shows that the path is appended before
  // the address is parsed.
  auto bad = NewVMWareVSphereStore("vc.example.com", false, "user", "pw", "DC0", "ds", "p", o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("cannot parse vSphere api url vc.example.com/sdk: ", 0), 0u)
      << bad.error().Text();
  // A well-formed address on the loopback where no server is expected, so parsing passes and
  // connecting fails.
  auto down = NewVMWareVSphereStore("http://127.0.0.1:1", false, "user", "pw", "DC0", "ds", "p", o);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text().rfind("cannot create vSphere api client: ", 0), 0u)
      << down.error().Text();
}

// Over HTTPS with a certificate nobody trusts: refused unless insecure is set.
TEST(VSphereStore, InsecureIsTheOnlyWayPastAnUntrustedCertificate) {
  // Declared by hand because REQUIRE_SIM builds the simulator without arguments.
  testing::Vcsim sim(true);
  if (!sim.Running()) GTEST_SKIP() << sim.Why();
  // Without HTTPS there would be no certificate to refuse, and the rest of the test would prove
  // nothing.
  ASSERT_EQ(sim.Url().rfind("https://", 0), 0u);
  auto checked = Open(sim);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text().rfind("cannot create vSphere api client: ", 0), 0u)
      << checked.error().Text();
  auto insecure = Open(sim, "secret-store", "pw", true);
  ASSERT_TRUE(insecure) << insecure.error().Text();
  // A put and a get besides the login, because file contents travel in requests of their own,
  // which must accept the certificate too.
  ASSERT_FALSE((*insecure)->PutObject("data/x", "over tls", kNow));
  EXPECT_EQ((*insecure)->GetObject("data/x").content, "over tls");
  EXPECT_FALSE((*insecure)->Close());
}

}  // namespace
}  // namespace tolvo::objectstore
