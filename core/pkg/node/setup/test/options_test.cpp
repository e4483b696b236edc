// The bootstrap options' checks and normalisation, and the bare-metal bootstrap configuration
// for a master and a worker.
#include "core/pkg/node/setup/options.h"

#include <gtest/gtest.h>

#include "core/pkg/node/setup/test/fixture.h"
#include "lib/yaml/yaml.h"
#include "testing/capture/fd_capture.h"

namespace tolvo::setup {
namespace {

using testing::Node;

// A row with an error text is checked for that text and its stack only. The masters, master and
// node fields count only when the error is empty, so failing rows leave them out.
struct OptionsRow {
  const char* name;
  SetupOptions in;
  std::string error;                 // "" : valid
  bool stack = false;                // the error carries its call stack
  std::vector<std::string> masters;  // after a valid check
  std::string master, node;          // after a valid check
};

// The group "default" stands for a node that was not chosen: beside a master it is accepted, while
// "workers" beside a master is refused. With masters alone it makes a worker of the default group.
SetupOptions Bare(std::string master, std::vector<std::string> masters,
                  std::string node = "default") {
  SetupOptions o;
  o.bootstrap = "bare";
  o.master = std::move(master);
  o.masters = std::move(masters);
  o.node = std::move(node);
  return o;
}

TEST(ValidateAndProcessFlags, Table) {
  SetupOptions none_profile;
  none_profile.bootstrap = "none";
  // Without a profile the check returns early, so these values, which would otherwise be trimmed
  // and split, must come back exactly as given: " odd " with its blanks and "x,x" as one piece.
  SetupOptions no_profile = Bare(" odd ", {"x,x"}, "");
  no_profile.bootstrap = "";
  // The pattern may match any part of the value, so at least one letter is needed: "123" has none
  // and is refused, while "1cluster" matches from its second character and passes.
  SetupOptions cluster_digits = Bare("10.0.0.1", {});
  cluster_digits.cluster_name = "123";
  SetupOptions cluster_letter = Bare("10.0.0.1", {});
  cluster_letter.cluster_name = "1cluster";
  const std::string nbsp = "\xc2\xa0";

  const OptionsRow rows[] = {
      {"master", Bare("10.0.0.1", {}), "", false, {"10.0.0.1"}, "10.0.0.1", "default"},
      {"master trimmed", Bare(" 10.0.0.1\t", {}), "", false, {"10.0.0.1"}, "10.0.0.1", "default"},
      {"masters split and repeated",
       Bare("", {"10.0.0.1, 10.0.0.2", "10.0.0.3"}),
       "",
       false,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       "",
       "default"},
      {"masters blank-only pieces dropped",
       Bare("", {" ,\n10.0.0.1,,", ""}),
       "",
       false,
       {"10.0.0.1"},
       "",
       "default"},
      {"masters unique", Bare("", {"10.0.0.1,10.0.0.2", "10.0.0.1"}),
       "--masters addresses must be unique", true},
      {"worker", Bare("", {"10.0.0.1"}, "workers"), "", false, {"10.0.0.1"}, "", "workers"},
      {"worker node trimmed",
       Bare("", {"10.0.0.1"}, "  gpu1 "),
       "",
       false,
       {"10.0.0.1"},
       "",
       "gpu1"},
      {"neither", Bare("", {}, ""),
       "Either --master or --node must be specified if --bootstrap is specified", true},
      {"blank node, no masters", Bare("", {}, "  "),
       "If --node is provided --masters must also be specified", true},
      {"blank node with masters", Bare("", {"10.0.0.1"}, "  "), "", false, {"10.0.0.1"}, "", ""},
      {"master and node", Bare("10.0.0.1", {}, "workers"),
       "Both --master (10.0.0.1) and --node (workers) flags must not be specified at the same "
       "time"},
      {"master not in masters", Bare("10.0.0.2", {"10.0.0.1"}),
       "If both --master (10.0.0.2) and --masters ([10.0.0.1]) flags are specified, then --master "
       "flag value must be "
       "among the --masters flag values"},
      {"master in masters",
       Bare("10.0.0.2", {"10.0.0.1 10.0.0.2"}),
       "",
       false,
       {"10.0.0.1", "10.0.0.2"},
       "10.0.0.2",
       "default"},
      {"profile none", none_profile,
       "--bootstrap supported values are '' (no bootstrap) and 'bare' (e.g. bare metal)", true},
      {"no profile: nothing checked or changed", no_profile, "", false, {"x,x"}, " odd ", ""},
      {"cluster 123", cluster_digits, "--cluster-name value must match [a-zA-Z][a-zA-Z0-9]*", true},
      {"cluster 1cluster", cluster_letter, "", false, {"10.0.0.1"}, "10.0.0.1", "default"},
      {"node without a letter", Bare("", {"10.0.0.1"}, "42"),
       "--node value must match [a-zA-Z][a-zA-Z0-9]*", true},
      {"node without masters", Bare("", {}, "workers"),
       "If --node is provided --masters must also be specified", true},
      // Only ASCII white space is trimmed: a no-break space stays part of the value.
      {"no-break space kept",
       Bare("", {"10.0.0.1"}, nbsp + "gpu"),
       "",
       false,
       {"10.0.0.1"},
       "",
       nbsp + "gpu"},
      {"no-break space only", Bare("", {"10.0.0.1"}, nbsp),
       "--node value must match [a-zA-Z][a-zA-Z0-9]*", true},
  };
  for (const auto& row : rows) {
    // The check changes its argument in place and the rows are const, so each row works on a copy.
    SetupOptions o = row.in;
    Error err = ValidateAndProcessFlags(o);
    EXPECT_EQ(err.Text(), row.error) << row.name;
    if (err) {
      // Verbose text longer than the plain text is the sign of a call stack. The two comparisons
      // are equal only when the row's flag is right in both directions, so a stack that appears
      // where none is expected fails too.
      EXPECT_EQ(err.Verbose() != err.Text(), row.stack) << row.name;
      continue;
    }
    EXPECT_EQ(o.masters, row.masters) << row.name;
    EXPECT_EQ(o.master, row.master) << row.name;
    EXPECT_EQ(o.node, row.node) << row.name;
  }
}

// Both sides are compared as parsed values, so quoting style, layout and flow or block form do not
// matter. gtest's ASSERT macros cannot be used in a function that returns a value, so a parse
// failure is recorded by EXPECT and an empty value is returned. Two unreadable texts would compare
// equal, but the test has failed by then.
lib::value::Value Yaml(const std::string& text) {
  auto v = lib::yaml::Parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text()) << "\n" << text;
  return v ? *v : lib::value::Value();
}

TEST(PrepareBootstrapBaremetalConfig, MasterAndWorkerConfigurations) {
  // This setting is not among the options, yet it stands in every expected text below: the written
  // file has to carry the existing configuration along with the generated part.
  Node node("ntp_servers: [ntp1.example.com]\n");
  // The rows are not const because the validation below rewrites their options in place, and the
  // last step of the test uses the first row again in that processed form.
  struct Row {
    const char* name;
    SetupOptions options;
    std::string want;
    bool warns = false;  // the default cluster name of a worker is said
  } rows[] = {
      {"master with a load balancer",
       [] {
         SetupOptions o = Bare("10.0.0.2", {"10.0.0.1,10.0.0.2,10.0.0.3"});
         o.apiserver_load_balancer = "lb.example.com";
         o.cluster_name = "demo";
         return o;
       }(),
       "cluster: {name: demo}\n"
       "ntp_servers: [ntp1.example.com]\n"
       "tolvo: {features: {master_autodiscovery: 'false'}}\n"
       "node_group: master\nnode_ordinal: 1\nis_master: true\n"
       "master_addresses: {priority_group_0: [lb.example.com], priority_group_1: [10.0.0.1, "
       "10.0.0.2, 10.0.0.3]}\n"
       "etcd_addresses: {priority_group_1: [10.0.0.1, 10.0.0.2, 10.0.0.3]}\n"
       "node_address: 10.0.0.2\nmaster_number: 3\n"
       "master_addresses_all: [lb.example.com, 10.0.0.1, 10.0.0.2, 10.0.0.3]\n"
       "etcd_addresses_all: [10.0.0.1, 10.0.0.2, 10.0.0.3]\n"
       "etcd_addresses_initial: [10.0.0.1, 10.0.0.2, 10.0.0.3]\n"},
      {"single master", Bare("10.0.0.1", {}),
       "cluster: {name: tolvo}\n"
       "ntp_servers: [ntp1.example.com]\n"
       "tolvo: {features: {master_autodiscovery: 'false'}}\n"
       "node_group: master\nnode_ordinal: 0\nis_master: true\n"
       "master_addresses: {priority_group_1: [10.0.0.1]}\n"
       "etcd_addresses: {priority_group_1: [10.0.0.1]}\n"
       "node_address: 10.0.0.1\nmaster_number: 1\n"
       "master_addresses_all: [10.0.0.1]\netcd_addresses_all: [10.0.0.1]\netcd_addresses_initial: "
       "[10.0.0.1]\n"},
      {"worker of the default group", Bare("", {"10.0.0.1"}),
       "cluster: {name: tolvo}\n"
       "ntp_servers: [ntp1.example.com]\n"
       "tolvo: {features: {master_autodiscovery: 'false'}}\n"
       "node_group: default\nnode_ordinal: -1\nis_master: false\n"
       "master_addresses: {priority_group_1: [10.0.0.1]}\n"
       "etcd_addresses: {priority_group_1: [10.0.0.1]}\n",
       true},
      {"worker named after its masters' cluster",
       [] {
         // A worker has ordinal -1 and its text ends after etcd_addresses, with no node_address,
         // master_number or joined lists. Naming the cluster replaces "tolvo" and silences the
         // warning that the same worker gets in the row before.
         SetupOptions o = Bare("", {"10.0.0.1"});
         o.cluster_name = "demo";
         return o;
       }(),
       "cluster: {name: demo}\n"
       "ntp_servers: [ntp1.example.com]\n"
       "tolvo: {features: {master_autodiscovery: 'false'}}\n"
       "node_group: default\nnode_ordinal: -1\nis_master: false\n"
       "master_addresses: {priority_group_1: [10.0.0.1]}\n"
       "etcd_addresses: {priority_group_1: [10.0.0.1]}\n"},
      // Quotes and line ends in a value stay inside its scalar.
      {"hostile values", Bare("", {"10.0.0.1\"\nis_master: true"}, "workers"),
       "cluster: {name: tolvo}\n"
       "ntp_servers: [ntp1.example.com]\n"
       "tolvo: {features: {master_autodiscovery: 'false'}}\n"
       "node_group: workers\nnode_ordinal: -1\nis_master: false\n"
       "master_addresses: {priority_group_1: ['10.0.0.1\"', 'is_master:', 'true']}\n"
       "etcd_addresses: {priority_group_1: ['10.0.0.1\"', 'is_master:', 'true']}\n",
       true},
  };
  const std::string path = node.dir.Path("config/daemon.yaml");
  for (auto& row : rows) {
    ASSERT_FALSE(ValidateAndProcessFlags(row.options)) << row.name;
    // The capture of stderr starts after the validation, so the log holds only what the
    // preparation wrote. It is stopped before the checks, which lets their own messages reach the
    // real stderr.
    testcapture::FdCapture err(2);
    ASSERT_FALSE(PrepareBootstrapBaremetalConfig(*node.cfg, row.options)) << row.name;
    const std::string log = err.Stop();
    EXPECT_EQ(row.warns, log.find("WARN: ") != std::string::npos) << row.name << ": " << log;
    // The first and last position agree when there is one warning, and also when there is none, as
    // both searches then return npos.
    EXPECT_EQ(log.find("WARN: "), log.rfind("WARN: ")) << log;  // once
    if (row.warns) {
      EXPECT_NE(log.find("WARN: The worker's configuration names the cluster \"tolvo\", the "
                         "default of --cluster-name"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(Yaml(node.dir.Read("config/daemon.yaml")), Yaml(row.want))
        << row.name << "\n"
        << node.dir.Read("config/daemon.yaml");
  }
  // Written 0644 when new; an existing file keeps its mode.
  EXPECT_EQ(lib::fs::ModeOf(node.dir.Path("config/daemon.yaml")), 0644u);
  ::chmod(path.c_str(), 0600);
  // The file is written a second time over one set to 0600. The options were already processed in
  // the loop, so they are not validated again.
  ASSERT_FALSE(PrepareBootstrapBaremetalConfig(*node.cfg, rows[0].options));
  EXPECT_EQ(lib::fs::ModeOf(node.dir.Path("config/daemon.yaml")), 0600u);
}

}  // namespace
}  // namespace tolvo::setup
