// File filters, the archive reader on archives made by GNU tar, and the bound store functions
// over a real directory store.
#include "core/pkg/node/secrets/fileset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/pkg/node/secrets/test/support.h"
#include "lib/clock/fake.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::secrets {
namespace {

using testing::Shell;
using testing::Slurp;
using testing::TempDir;

TEST(FileFilters, WhatEachAreaFetches) {
  struct Case {
    const char* name;
    bool master, node, client;
  };
  const Case cases[] = {
      {"data/master/master-2024-01-02-03-04-05.tgz", true, false, false},
      {"master-x.tgz", true, false, false},
      {"data/master/old/master-1.tgz", true, false, false},
      {"data/master/xmaster-1.tgz", false, false, false},
      {"data/master/master-.tgz", false, false, false},
      {"data/node/discovery-master-0.yaml", true, true, true},
      {"data/node/discovery-master-12.yaml", true, true, true},
      {"data/node/discovery-master-012.yaml", false, false, false},
      {"data/node/discovery-master--1.yaml", false, false, false},
      {"data/node/discovery-cluster-controller.yaml", true, true, true},
      {"data/node/status-cluster-controller.yaml", true, true, false},
      {"data/master/status-master-agent-2.yaml", true, false, false},
      {"data/master/status-master-seeder-0.yaml", true, false, false},
      {"data/master/status-master-agent-02.yaml", false, false, false},
      {"data/node/node.tgz", false, true, false},
      {"data/node/sub/node.tgz", false, true, false},
      {"data/node/xnode.tgz", false, false, false},
      {"data/client/config", false, false, true},
      {"data/client/kubeconfig", false, false, false},
      {"data/node/manifest.yaml", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.master, MasterSecretFileFilter(c.name)) << c.name;
    EXPECT_EQ(c.node, NodeSecretFileFilter(c.name)) << c.name;
    EXPECT_EQ(c.client, ClientSecretFileFilter(c.name)) << c.name;
  }
}

class GnuTar : public ::testing::Test {
 protected:
  std::string Make(const std::string& args) {
    auto r = Shell("cd " + dir_.path() + " && tar " + args);
    EXPECT_EQ(0, r.status) << r.output;
    return Slurp(dir_ / "out.tgz");
  }
  TempDir dir_;
};

TEST_F(GnuTar, ExtractKeepsFlatRegularFilesAndRefusesWhatCouldEscape) {
  dir_.Write("pkg/ca.crt", "CERT");
  dir_.Write("pkg/kubelet.key", "KEY");
  dir_.Write("later/ca.crt", "LATER");

  // "./" goes, the directory entry is skipped, a later duplicate wins.
  auto flat = ExtractTgz(Make("czf out.tgz -C pkg . -C ../later ./ca.crt"));
  ASSERT_TRUE(flat) << flat.error().Text();
  EXPECT_EQ((FileSet{{"ca.crt", "LATER"}, {"kubelet.key", "KEY"}}), *flat);

  // Links, fifos and devices are skipped, each with a warning that names it; the regular files
  // beside them are kept.
  ASSERT_EQ(0, Shell("cd " + dir_.path() +
                     "/pkg && ln -s /etc/passwd link.crt && ln ca.crt hard.crt && mkfifo fifo.key")
                   .status);
  {
    // A character device entry, written as tar writes one (type flag '3'), from the fifo's.
    ASSERT_EQ(0, Shell("cd " + dir_.path() + "/pkg && tar cf ../fifo.tar fifo.key").status);
    std::string tar = Slurp(dir_ / "fifo.tar");
    ASSERT_GE(tar.size(), 512u);
    tar[156] = '3';
    std::memcpy(&tar[100], "0020644", 8);
    std::memset(&tar[148], ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
    std::snprintf(&tar[148], 8, "%06o", sum);
    dir_.Write("dev.tar", tar);
  }
  ASSERT_EQ(0, Shell("cd " + dir_.path() + " && gzip -c dev.tar > dev.tgz").status);
  const std::string dev = Slurp(dir_ / "dev.tgz");
  struct Special {
    std::string bytes;
    std::vector<std::string> warned;  // entries named in warnings
  };
  const Special specials[] = {
      {Make("czf out.tgz -C pkg ca.crt link.crt hard.crt fifo.key kubelet.key"),
       {"link.crt", "hard.crt", "fifo.key"}},
      {dev, {"fifo.key"}},
  };
  for (const Special& s : specials) {
    testcapture::StderrCapture err;
    auto r = ExtractTgz(s.bytes);
    const std::string logged = err.Stop();
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& [name, content] : *r) EXPECT_TRUE(name == "ca.crt" || name == "kubelet.key");
    for (const auto& w : s.warned) {
      EXPECT_NE(logged.find("WARN: Skipping entry \"" + w + "\" of a secrets archive"),
                std::string::npos)
          << logged;
    }
  }
  EXPECT_EQ(2u, ExtractTgz(specials[0].bytes)->size());

  // Nested names, ".." and absolute names are refused.
  for (const std::string args :
       {"czf out.tgz pkg/ca.crt", "czf out.tgz -C pkg --transform='s|^ca.crt$|../ca.crt|' ca.crt",
        "czf out.tgz -P --transform='s|^pkg/ca.crt$|/etc/cron.d/x|' pkg/ca.crt"}) {
    auto r = ExtractTgz(Make(args));
    EXPECT_FALSE(r) << args;
  }
  // A truncated archive.
  dir_.Write("big/ca.crt", std::string(100000, 'x'));
  const std::string whole = Make("czf out.tgz -C big ca.crt");
  EXPECT_FALSE(ExtractTgz(whole.substr(0, whole.size() / 2)));
  EXPECT_FALSE(ExtractTgz("not gzip"));
}

TEST(StoreFunctions, DownloadStripsThePrefixAndUploadCleansNames) {
  TempDir dir;
  objectstore::FSLocalStore store(dir.path());
  lib::clock::FakeClock clock;
  ASSERT_FALSE(UploadDataToObjectStore(
      "data/node", {{"node.tgz", "N"}, {"discovery-master-0.yaml", "R"}}, store, clock));
  ASSERT_FALSE(UploadDataToObjectStore("data/node/", {{"manifest.yaml", "M"}}, store, clock));
  ASSERT_FALSE(store.PutObject("master-2020-01-01-00-00-00.tgz", "TOP", clock.Now()));
  ASSERT_FALSE(store.PutObject("master/master-2020-01-01-00-00-00.tgz", "UNDER", clock.Now()));

  auto node = DownloadDataFromObjectStore("data/node", store, NodeSecretFileFilter);
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ((FileSet{{"discovery-master-0.yaml", "R"}, {"node.tgz", "N"}}), *node);
  auto all = DownloadDataFromObjectStore("data/node", store, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(3u, all->size());
  // The legacy prefix also lists top-level names that begin with it, under their full names:
  // both land on one key, and the one listed later wins.
  auto legacy = DownloadDataFromObjectStore("master", store, MasterSecretFileFilter);
  ASSERT_TRUE(legacy);
  ASSERT_EQ(1u, legacy->size());
  EXPECT_EQ("master-2020-01-01-00-00-00.tgz", legacy->begin()->first);
  // An upload of a name the store refuses fails.
  EXPECT_TRUE(UploadDataToObjectStore("data/node", {{"~tmp-x", "T"}}, store, clock));
}

TEST(DiscoveryRecords, ParsedWithTheirKinds) {
  auto r = ParseMasterAutodiscoveryFile(
      "master_number: '3'\nnode_address: 10.0.0.1\nnode_ordinal: 1\n"
      "node_addresses: {public: [1.2.3.4]}\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(3, RecordInt(*r, "master_number"));
  EXPECT_EQ(1, RecordInt(*r, "node_ordinal"));
  EXPECT_EQ(0, RecordInt(*r, "node_address"));
  EXPECT_EQ("10.0.0.1", RecordText(*r, "node_address"));
  EXPECT_TRUE(r->at("node_addresses").IsMap());
  EXPECT_FALSE(ParseMasterAutodiscoveryFile("a: [b"));
  EXPECT_FALSE(ParseMasterAutodiscoveryFile("- a\n"));
  EXPECT_TRUE(NonTrivial({"", "x"}));
  EXPECT_FALSE(NonTrivial({"", ""}));
}

}  // namespace
}  // namespace tolvo::secrets
