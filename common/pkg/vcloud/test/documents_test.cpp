// Edits send back the documents the fake serves as the server writes them (namespaces declared
// on the root only, machines inside a vApp without declarations of their own, hardware items
// with host resources and attributes the records do not model, a product section with a
// password property, a gateway whose vCloud namespace is bound to a prefix). Each body is read
// by a namespace-aware parser that is not ours (python3's xml.dom.minidom over expat, one
// process for each test), and its
// elements, by namespace name, must hold every element and attribute of the document the edit
// did not change, in the document's order. No secret of the documents may reach a log line.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/pkg/vcloud/test/fixture.h"
#include "lib/fs/fd.h"

namespace tolvo::vcloud {
namespace {

using testing::fakevcd::Reply;

// One line per element below (and including) the first element of local name `start` (and,
// when given, of attribute name="`name`"): its path of {namespace}local names, its
// attributes by namespace name (declarations left out, sorted) and its text; one line per
// comment ("path/!text") and processing instruction ("path/?target data"), where they stand.
// The documents come one after another on its input (the start, the name and the length on a
// line each, then the bytes); the lines of each end with a line "END".
constexpr const char* kLister = R"PY(
import sys, xml.dom.minidom as dom
def en(n): return '{%s}%s' % (n.namespaceURI or '', n.localName)
def esc(s): return s.replace('\\', '\\\\').replace('\n', '\\n')
def listed(data, start, name):
    try:
        doc = dom.parseString(data)
    except Exception as e:
        return ['ERROR %s' % esc(str(e))]
    def find(n):
        if n.nodeType == 1 and (not start or n.localName == start) and (not name or n.getAttribute('name') == name):
            return n
        for c in n.childNodes:
            r = find(c)
            if r is not None: return r
        return None
    out = []
    def walk(n, path):
        p = path + '/' + en(n)
        attrs = sorted('@{%s}%s=%s' % (a.namespaceURI or '', a.localName, esc(a.value))
                       for a in n.attributes.values()
                       if a.name != 'xmlns' and not a.name.startswith('xmlns:'))
        text = ''.join(c.data for c in n.childNodes if c.nodeType in (3, 4)).strip()
        out.append(p + ' ' + ' '.join(attrs) + ' #' + esc(text))
        for c in n.childNodes:
            if c.nodeType == 1: walk(c, p)
            elif c.nodeType == 8: out.append(p + '/!' + esc(c.data))
            elif c.nodeType == 7: out.append(p + '/?' + c.target + ' ' + esc(c.data))
    top = find(doc.documentElement)
    if top is None:
        return ['ERROR no element %s %s' % (start, name)]
    walk(top, '')
    return out
inp, outp = sys.stdin.buffer, sys.stdout.buffer
while True:
    start = inp.readline()
    if not start: break
    name = inp.readline()
    data = inp.read(int(inp.readline()))
    for line in listed(data, start.decode().rstrip('\n'), name.decode().rstrip('\n')):
        outp.write(line.encode('utf-8', 'backslashreplace') + b'\n')
    outp.write(b'END\n')
    outp.flush()
)PY";

struct Listed {
  std::string error;  // the parser's complaint ("unbound prefix" and so on)
  std::vector<std::string> lines;
};

// The parser that is not ours: one python3 for all the documents of a test (its start takes
// longer than its reading of them), over a socket pair that is its standard input and output.
// It is started by the first List and ends when its input closes (the destructor's, or the
// kernel's when the test process dies).
class Lister {
 public:
  Lister() = default;
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;
  ~Lister() {
    if (pid_ <= 0) return;
    sock_.Reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  Listed List(const std::string& xml, const std::string& start = "", const std::string& name = "") {
    Listed out;
    if (pid_ <= 0 && !Start(out.error)) return out;
    const std::string request =
        start + "\n" + name + "\n" + std::to_string(xml.size()) + "\n" + xml;
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n =
          ::send(sock_.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.error = "python3 takes no more documents: " + std::string(std::strerror(errno));
        return out;
      }
      sent += static_cast<size_t>(n);
    }
    for (std::string line; ReadLine(line);) {
      if (line == "END") {
        if (out.error.empty() && out.lines.empty()) out.error = "nothing listed";
        return out;
      }
      if (line.starts_with("ERROR ")) {
        out.error = line.substr(6);
      } else {
        out.lines.push_back(line);
      }
    }
    out.error = "python3 ended before it listed the document";
    return out;
  }

 private:
  bool Start(std::string& error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error = "cannot make a socket pair: " + std::string(std::strerror(errno));
      return false;
    }
    sock_.Reset(pair[0]);
    lib::fs::UniqueFd theirs(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, theirs.Get(), 1);
    std::vector<std::string> args = {"python3", "-c", kLister};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error = "cannot run python3: " + std::string(std::strerror(rc));
      return false;
    }
    return true;
  }

  bool ReadLine(std::string& line) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::recv(sock_.Get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  lib::fs::UniqueFd sock_;
  std::string buffer_;
};

// The first line of `want` that no `skip` text occurs in and that `got` does not hold after the
// lines found before it; "" when all are there in order.
std::string MissingInOrder(const std::vector<std::string>& want,
                           const std::vector<std::string>& got,
                           const std::vector<std::string>& skip) {
  size_t at = 0;
  for (const auto& line : want) {
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || line.find(s) != std::string::npos;
    if (skipped) continue;
    size_t i = at;
    while (i < got.size() && got[i] != line) ++i;
    if (i == got.size()) return line;
    at = i + 1;
  }
  return "";
}

constexpr const char* kVcloudNs = "{http://www.vmware.com/vcloud/v1.5}";
// The secrets of the fixture documents.
const char* const kSecrets[] = {"tok-9f8e7d6c", "s3cr3t-admin"};

class DocumentsTest : public VdcTest {
 protected:
  Listed List(const std::string& xml, const std::string& start = "", const std::string& name = "") {
    return lister.List(xml, start, name);
  }

  // The body must parse; every line of `fixture` not skipped must be in it, in order.
  void ExpectKept(const std::string& what, const std::string& body, const Listed& fixture,
                  const std::string& start, const std::vector<std::string>& skip,
                  const std::string& name = "") {
    ASSERT_TRUE(fixture.error.empty()) << what << ": the fixture: " << fixture.error;
    const Listed sent = List(body, start, name);
    ASSERT_TRUE(sent.error.empty()) << what << ": " << sent.error << "\n" << body;
    EXPECT_EQ(MissingInOrder(fixture.lines, sent.lines, skip), "") << what << "\n" << body;
  }

  void ExpectNoSecretLogged(const std::string& what) {
    for (const auto& line : logged) {
      for (const char* secret : kSecrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << what << ": " << line;
      }
    }
  }

  Lister lister;
};

TEST_F(DocumentsTest, ReconfigureSendsTheMachineBackAsRead) {
  const std::string href = fake->AddVM("node-a");
  const std::string path = PathOf(href) + "/action/reconfigureVm";
  struct Case {
    const char* what;
    bool from_vapp;  // taken from the vApp's children, which declare no namespaces
    int cpus;        // 0: no edit
  };
  const Case cases[] = {
      {"fetched alone", false, 0},
      {"fetched alone, processors edited", false, 6},
      {"a child of the vApp", true, 0},
      {"a child of the vApp, processors edited", true, 6},
  };
  for (const auto& c : cases) {
    fake->ClearJournal();
    logged.clear();
    VM vm;
    if (c.from_vapp) {
      auto vapp = vdc.FindVAppByName("d1");
      ASSERT_TRUE(vapp) << vapp.error().Text();
      auto got = vapp->GetVmByName("node-a");
      ASSERT_TRUE(got && *got) << c.what;
      vm = **got;
    } else {
      auto got = vdc.GetVMByHREF(href);
      ASSERT_TRUE(got) << got.error().Text();
      vm = *got;
    }
    // The document as the fake serves it.
    auto served = lib::url::ParseRequestURI(c.from_vapp ? fake->API() + "/vApp/vapp-1" : href);
    auto again = vcd->client.Do(vcd->client.NewRequest({}, "GET", *served));
    ASSERT_TRUE(again) << again.error().Text();
    const Listed fixture = List(again->body, "Vm", "node-a");

    if (c.cpus != 0) vm.SetCPUCount(c.cpus);
    auto task = vm.Reconfigure();
    ASSERT_TRUE(task) << c.what << ": " << task.error().Text();
    auto sent = fake->Sent("POST", path);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const std::string& body = sent[0].body;
    // What the edit changed, and the items' links, which the form that is sent has no place
    // for, are not looked for.
    std::vector<std::string> skip = {"}Item/" + std::string(kVcloudNs) + "Link "};
    if (c.cpus != 0) skip.insert(skip.end(), {"#2 virtual CPU(s)", "}VirtualQuantity  #2"});
    ExpectKept(c.what, body, fixture, "Vm", skip);
    if (c.cpus != 0) {
      EXPECT_NE(body.find(">6 virtual CPU(s)<"), std::string::npos) << c.what;
    }
    // The request carries the machine's secrets; no log line does.
    for (const char* secret : kSecrets) {
      EXPECT_NE(body.find(secret), std::string::npos) << c.what << ": " << secret;
    }
    ASSERT_FALSE(logged.empty()) << c.what;
    ExpectNoSecretLogged(c.what);
  }
}

// Machines as a server (or an extension of one) may write them: names of another namespace
// beside the modelled ones, the vCloud namespace bound to a prefix only with elements of no
// namespace inside, or bound to a prefix under a foreign default namespace, comments and
// processing instructions. The body sent back holds every element, attribute, comment and
// instruction of the document by namespace name, in order (a modelled element in the namespace
// it was read in), the modelled fields are read from the machine's own namespaces only, and
// the password is in no log line. A document that names one attribute twice is refused, and
// nothing is sent.
TEST_F(DocumentsTest, ReconfigureKeepsEveryNamespaceAsRead) {
  const std::string href = fake->AddVM("node-a");
  const std::string path = PathOf(href);
  const std::string ns =
      R"( xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1")"
      R"( xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData")"
      R"( xmlns:vcloud="http://www.vmware.com/vcloud/v1.5" xmlns:e="urn:ext")";
  auto hardware = [](const std::string& in_item) {
    return "<ovf:VirtualHardwareSection><ovf:Info>hw</ovf:Info><ovf:Item>"
           "<rasd:ElementName>2 virtual CPU(s)</rasd:ElementName>"
           "<rasd:ResourceType>3</rasd:ResourceType>"
           "<rasd:VirtualQuantity>2</rasd:VirtualQuantity>" +
           in_item + "</ovf:Item></ovf:VirtualHardwareSection>";
  };
  struct Case {
    const char* what;
    std::string doc;
    std::string refused;  // the decode error, when the document is refused
    // Lines of the document not looked for in the body.
    std::vector<std::string> skip = {};
    // The namespace the machine's description is in, and the name of its name attribute, as
    // read and as sent.
    std::string description = kVcloudNs;
    std::string name = "@{}name";
  };
  const Case cases[] = {
      {"foreign names beside the modelled ones",
       "<Vm xmlns=\"http://www.vmware.com/vcloud/v1.5\"" + ns +
           " name=\"node-a\" e:name=\"evil\" href=\"" + href +
           "\"><Description>d</Description><e:Description>evil</e:Description>" +
           hardware("<e:VirtualQuantity>999</e:VirtualQuantity>") + "</Vm>"},
      {"foreign names alone are read by their local names, and sent back as read",
       "<Vm xmlns=\"http://www.vmware.com/vcloud/v1.5\"" + ns + " e:name=\"node-a\" href=\"" +
           href + "\"><e:Description>d</e:Description>" + hardware("") + "</Vm>",
       "",
       {},
       "{urn:ext}",
       "@{urn:ext}name"},
      {"elements of no namespace where vCloud is bound to a prefix only",
       "<vcloud:Vm" + ns + " name=\"node-a\" href=\"" + href +
           "\"><NoNamespace a=\"1\"><Inner>x</Inner></NoNamespace>"
           "<vcloud:Description>d</vcloud:Description>" +
           hardware("") + "<e:Ext><Plain/></e:Ext></vcloud:Vm>"},
      {"the vCloud namespace bound to a prefix under a foreign default namespace",
       "<vc:Vm xmlns:vc=\"http://www.vmware.com/vcloud/v1.5\" xmlns=\"urn:foreign\"" + ns +
           " name=\"node-a\" href=\"" + href +
           "\"><vc:Description>d</vc:Description><Other a=\"1\"><Inner>x</Inner></Other>" +
           hardware("") +
           "<vc:GuestCustomizationSection><ovf:Info>gc</ovf:Info><vc:Enabled>true</vc:Enabled>"
           "<Enabled>foreign</Enabled><vc:AdminPasswordEnabled>true</vc:AdminPasswordEnabled>"
           "<vc:AdminPassword>s3cr3t-admin</vc:AdminPassword><Note/>"
           "<vc:ComputerName>node-a</vc:ComputerName></vc:GuestCustomizationSection></vc:Vm>"},
      {"comments and processing instructions",
       "<Vm xmlns=\"http://www.vmware.com/vcloud/v1.5\"" + ns + " name=\"node-a\" href=\"" + href +
           "\"><!-- first --><Description>d</Description><?audit by=ops?>"
           "<e:Ext><!-- inside kept --><?keep me?></e:Ext>" +
           hardware("<!-- in the item -->") + "<!-- last --></Vm>"},
      {"a repeated attribute",
       "<Vm xmlns=\"http://www.vmware.com/vcloud/v1.5\"" + ns + " name=\"node-a\" href=\"" + href +
           "\"><Description>d</Description>" + hardware("") +
           "<NetworkConnectionSection f=\"1\" f=\"2\"/></Vm>",
       "XML syntax error on line 1: element <NetworkConnectionSection> has the attribute \"f\" "
       "more than once"},
  };
  for (const auto& c : cases) {
    fake->ClearJournal();
    logged.clear();
    fake->Script("GET", path, Reply{200, {}, c.doc});
    auto got = vdc.GetVMByHREF(href);
    if (!c.refused.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_NE(got.error().Text().find(c.refused), std::string::npos)
          << c.what << ": " << got.error().Text();
      EXPECT_TRUE(fake->Sent("POST", path + "/action/reconfigureVm").empty()) << c.what;
      // The namespace-aware parser refuses the document too.
      EXPECT_NE(List(c.doc).error.find("duplicate attribute"), std::string::npos) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    VM vm = *got;
    EXPECT_EQ(vm.record->Name, "node-a") << c.what;
    EXPECT_EQ(vm.record->Description, "d") << c.what;
    ASSERT_TRUE(vm.record->VirtualHardwareSection) << c.what;
    ASSERT_EQ(vm.record->VirtualHardwareSection->Item.size(), 1u) << c.what;
    EXPECT_EQ(vm.record->VirtualHardwareSection->Item[0]->VirtualQuantity, 2) << c.what;

    auto task = vm.Reconfigure();
    ASSERT_TRUE(task) << c.what << ": " << task.error().Text();
    auto sent = fake->Sent("POST", path + "/action/reconfigureVm");
    ASSERT_EQ(sent.size(), 1u) << c.what;
    ExpectKept(c.what, sent[0].body, List(c.doc, "Vm"), "Vm", c.skip);
    ExpectNoSecretLogged(c.what);
    const Listed body = List(sent[0].body, "Vm");
    const std::string root = "/" + std::string(kVcloudNs) + "Vm ";
    ASSERT_FALSE(body.lines.empty()) << c.what;
    EXPECT_TRUE(body.lines[0].starts_with(root)) << c.what << ": " << body.lines[0];
    EXPECT_NE(body.lines[0].find(" " + c.name + "=node-a"), std::string::npos) << c.what;
    EXPECT_NE(std::find(body.lines.begin(), body.lines.end(),
                        root.substr(0, root.size() - 1) + "/" + c.description + "Description  #d"),
              body.lines.end())
        << c.what << "\n"
        << sent[0].body;
    // The server takes the machine's name and processors from what was sent.
    EXPECT_EQ(fake->VMs().back().name, "node-a") << c.what;
    EXPECT_EQ(fake->VMs().back().cpus, 2) << c.what;
  }
}

TEST_F(DocumentsTest, GatewayEditsSendTheSectionsBackAsRead) {
  struct Edit {
    const char* what;
    const char* start;  // the element of the document that the body holds as read
    bool as_read;       // the body holds what the document held (else only its form is checked)
    std::function<Result<Task>(EdgeGateway&)> run;
  };
  const Edit edits[] = {
      {"one-to-one mapping", "EdgeGatewayServiceConfiguration", true,
       [](EdgeGateway& gw) { return gw.Create1to1Mapping("192.168.1.40", "203.0.113.40", "n4"); }},
      {"one-to-one removal", "EdgeGatewayServiceConfiguration", false,
       [](EdgeGateway& gw) { return gw.Remove1to1Mapping("192.168.1.10", "203.0.113.10"); }},
      {"NAT port mapping", "NatService", true,
       [](EdgeGateway& gw) {
         return gw.AddNATPortMapping("DNAT", "203.0.113.11", "443", "192.168.1.11", "8443");
       }},
      {"NAT removal", "NatService", false,
       [](EdgeGateway& gw) { return gw.RemoveNATMapping("DNAT", "203.0.113.10", "", "80"); }},
      {"firewall rules", "FirewallService", false,
       [](EdgeGateway& gw) {
         auto rule = std::make_shared<types::FirewallRule>();
         rule->Description = "web";
         rule->Policy = "allow";
         rule->DestinationIP = "203.0.113.10";
         return gw.CreateFirewallRules("drop", {rule});
       }},
  };
  for (const bool prefixed : {false, true}) {
    fake->PrefixGatewayNamespace(prefixed);
    for (const auto& e : edits) {
      const std::string what =
          std::string(e.what) + (prefixed ? " (prefixed namespace)" : " (default namespace)");
      auto gw = vdc.FindEdgeGateway("gw1");
      ASSERT_TRUE(gw) << what << ": " << gw.error().Text();
      const std::string document =
          fake->Doc(prefixed ? "edgegateway-prefixed.xml" : "edgegateway.xml");
      fake->ClearJournal();
      logged.clear();
      auto task = e.run(*gw);
      ASSERT_TRUE(task) << what << ": " << task.error().Text();
      auto sent = fake->Sent("POST", "/api/admin/edgeGateway/1/action/configureServices");
      ASSERT_EQ(sent.size(), 1u) << what;
      const std::string& body = sent[0].body;
      if (e.as_read) {
        ExpectKept(what, body, List(document, e.start), e.start, {});
      } else {
        const Listed parsed = List(body, "EdgeGatewayServiceConfiguration");
        EXPECT_TRUE(parsed.error.empty()) << what << ": " << parsed.error << "\n" << body;
      }
      // The body's root is the service configuration of the vCloud namespace.
      const Listed root = List(body);
      ASSERT_FALSE(root.lines.empty()) << what;
      EXPECT_TRUE(root.lines[0].starts_with("/" + std::string(kVcloudNs) +
                                            "EdgeGatewayServiceConfiguration "))
          << what << ": " << root.lines[0];
    }
  }
}

TEST_F(DocumentsTest, VAppAndNetworkEditsAreNamespaceWellFormed) {
  fake->AddVM("node-a");
  auto vapp = vdc.FindVAppByName("d1");
  ASSERT_TRUE(vapp) << vapp.error().Text();
  const std::string vapp_doc = fake->Doc("vapp.xml");
  auto net = vapp->GetNetworkByName("net1");
  ASSERT_TRUE(net && *net) << "the vApp's network";
  auto child = vapp->GetVmByName("node-a");
  ASSERT_TRUE(child && *child);

  struct Edit {
    const char* what;
    std::string path;   // where the body goes
    std::string start;  // the element of the document held as read ("": only the form)
    std::function<Result<Task>()> run;
  };
  const std::string recompose = "/api/vApp/vapp-1/action/recomposeVApp";
  const Edit edits[] = {
      {"network configuration", recompose, "NetworkConfig",
       [&] { return vapp->SetNetworkConfigurations({*net}); }},
      {"description", recompose, "", [&] { return vapp->SetDescription("new text"); }},
      {"machine removal", recompose, "", [&] { return vapp->RemoveVMs({(*child)->record}); }},
  };
  for (const auto& e : edits) {
    fake->ClearJournal();
    logged.clear();
    auto task = e.run();
    ASSERT_TRUE(task) << e.what << ": " << task.error().Text();
    auto sent = fake->Sent("POST", e.path);
    ASSERT_EQ(sent.size(), 1u) << e.what;
    if (!e.start.empty()) {
      ExpectKept(e.what, sent[0].body, List(vapp_doc, e.start), e.start, {});
    } else {
      const Listed parsed = List(sent[0].body);
      EXPECT_TRUE(parsed.error.empty()) << e.what << ": " << parsed.error << "\n" << sent[0].body;
    }
    ExpectNoSecretLogged(e.what);
  }

  // A network read from the server and created again under another name.
  auto found = vdc.FindVDCNetwork("net1");
  ASSERT_TRUE(found) << found.error().Text();
  const std::string network_doc = fake->Doc("network.xml");
  types::OrgVDCNetwork copy = *found->record;
  copy.Name = "net2";
  fake->ClearJournal();
  logged.clear();
  ASSERT_FALSE(vdc.CreateOrgVDCNetwork(copy));
  auto sent = fake->Sent("POST", "/api/admin/vdc/1/networks");
  ASSERT_EQ(sent.size(), 1u);
  ExpectKept("network creation", sent[0].body, List(network_doc, "Configuration"), "Configuration",
             {});
  ExpectNoSecretLogged("network creation");
}

// A section written on its own declares the prefixes it writes, though the document it was
// read from declared none of them for it.
TEST(DocumentsChecker, ASectionAloneDeclaresItsPrefixes) {
  types::GuestCustomizationSection guest;
  ASSERT_FALSE(
      types::FromXml("<GuestCustomizationSection xmlns=\"http://www.vmware.com/vcloud/v1.5\">"
                     "<Enabled>true</Enabled><NoNamespace xmlns=\"\"/></GuestCustomizationSection>",
                     guest));
  const std::string body = types::ToXml(guest);
  const Listed parsed = Lister().List(body);
  ASSERT_TRUE(parsed.error.empty()) << parsed.error << "\n" << body;
  EXPECT_EQ(parsed.lines,
            (std::vector<std::string>{
                "/{http://www.vmware.com/vcloud/v1.5}GuestCustomizationSection  #",
                "/{http://www.vmware.com/vcloud/v1.5}GuestCustomizationSection/"
                "{http://schemas.dmtf.org/ovf/envelope/1}Info  #",
                "/{http://www.vmware.com/vcloud/v1.5}GuestCustomizationSection/"
                "{http://www.vmware.com/vcloud/v1.5}Enabled  #true",
                "/{http://www.vmware.com/vcloud/v1.5}GuestCustomizationSection/{}NoNamespace  #"}))
      << body;
}

// The checker itself: a body with a prefix that nothing binds is refused, as namespace-aware
// servers refuse it.
TEST(DocumentsChecker, RefusesAnUnboundPrefix) {
  Lister lister;
  const Listed bad = lister.List("<Vm xmlns=\"urn:v\"><vmext:VmVimInfo/></Vm>");
  EXPECT_NE(bad.error.find("unbound prefix"), std::string::npos) << bad.error;
  const Listed good =
      lister.List("<Vm xmlns=\"urn:v\" xmlns:vmext=\"urn:e\"><vmext:VmVimInfo a=\"1\"/></Vm>");
  ASSERT_TRUE(good.error.empty()) << good.error;
  EXPECT_EQ(good.lines,
            (std::vector<std::string>{"/{urn:v}Vm  #", "/{urn:v}Vm/{urn:e}VmVimInfo @{}a=1 #"}));
}

}  // namespace
}  // namespace tolvo::vcloud
