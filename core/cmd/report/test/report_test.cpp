#include "core/cmd/report/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/pkg/api/types/v1/tolvonode.h"
#include "common/pkg/object-store/objectstore.h"
#include "core/pkg/conditions/conditions.h"
#include "core/pkg/config/config.h"
#include "core/pkg/version/version.h"
#include "lib/clock/fake.h"
#include "lib/fs/tempdir.h"
#include "lib/gofmt/gofmt.h"
#include "lib/kube/kube.h"
#include "testing/kubeapi/fake_apiserver.h"

namespace tolvo::cmd {
namespace {

namespace fs = std::filesystem;
using testing::kubeapi::FakeAPIServer;
using testing::kubeapi::Recorded;
using testing::kubeapi::Reply;
using testing::kubeapi::StatusBody;

using lib::fs::TempDir;

const testing::kubeapi::TestPKI& PKI() {
  static TempDir dir;
  static auto pki = [] {
    auto p = testing::kubeapi::MakeTestPKI(dir.path());
    if (!p) throw std::runtime_error(p.error().Text());
    return *p;
  }();
  return pki;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Time T(const char* rfc3339) { return *lib::gofmt::ParseRFC3339(rfc3339); }

const std::string LD = api::v1::LabelDomain();
const std::string G = api::v1::GroupName();
const std::string kNodePath = "/api/v1/nodes/node-1";
const std::string kNodeStatusPath = "/api/v1/nodes/node-1/status";
const std::string kCRDPath =
    "/apis/apiextensions.k8s.io/v1beta1/customresourcedefinitions/tolvonodes.core." + LD;
const std::string kCRDsPath = "/apis/apiextensions.k8s.io/v1beta1/customresourcedefinitions";
const std::string kCRsPath = "/apis/core." + LD + "/v1/tolvonodes";
const std::string kCRPath = kCRsPath + "/id-1";
const char* kSMP = "application/strategic-merge-patch+json";
const char* kMP = "application/merge-patch+json";
const char* kJSON = "application/json";

std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

// The version record as the two documents write it: the CR with all nine keys, the status
// document without the empty ones.
std::string CRVersion() {
  const auto v = version::Get();
  nlohmann::ordered_json j = {
      {"version", v.Version},     {"buildNumber", v.BuildNumber}, {"buildDate", v.BuildDate},
      {"gitCommit", v.GitCommit}, {"gitBranch", v.GitBranch},     {"gitTreeState", v.GitTreeState},
      {"goVersion", v.GoVersion}, {"compiler", v.Compiler},       {"platform", v.Platform}};
  return j.dump();
}
std::string StatusVersion() {
  const auto v = version::Get();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const std::pair<const char*, std::string> f[] = {
      {"version", v.Version},     {"buildNumber", v.BuildNumber}, {"buildDate", v.BuildDate},
      {"gitCommit", v.GitCommit}, {"gitBranch", v.GitBranch},     {"gitTreeState", v.GitTreeState},
      {"goVersion", v.GoVersion}, {"compiler", v.Compiler},       {"platform", v.Platform}};
  for (const auto& [k, val] : f)
    if (!val.empty()) j[k] = val;
  return j.dump();
}

const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The annotation of the status document (without conditions).
std::string Annotation() {
  return std::string(
             R"({"clusterName":"c1","location":"loc-1","nodeGroup":"workers","nodeOrdinal":2,)") +
         R"("nodeIdentifier":"id-1","nodeName":"node-1","masterNumber":3,"binarySha256":"b1","configSha256":")" +
         kEmptySha + R"(","version":)" + StatusVersion() +
         R"(,"startTime":"2026-12-15T03:00:00Z","lastHeartbeatTime":"2026-12-15T04:00:00Z"})";
}

const char* kConditionsJSON =
    R"({"type":"TolvoAgentInstanceReady","status":"True","lastHeartbeatTime":"2026-12-15T04:00:00Z",)"
    R"("lastTransitionTime":"2026-12-15T04:00:00Z","reason":"AgentRunning","message":"Agent is running"},)"
    R"({"type":"TolvoAgentReady","status":"False","lastHeartbeatTime":"2026-12-15T04:00:00Z",)"
    R"("lastTransitionTime":"2026-12-15T04:00:00Z","reason":"SecretStoreAccessError",)"
    R"("message":"Get \"https://***@store.example/x?***\": 403"})";

// The exact Node patch of the fixture: a stale agent condition deleted, the seeder's kept.
std::string NodePatch() {
  return R"({"metadata":{"labels":{")" + LD + R"(/location":"loc-1",")" + LD +
         R"(/node-group":"workers",")" + LD + R"(/node-identifier":"id-1",")" + LD +
         R"(/node-ordinal":"2"},"annotations":{")" + LD + R"(/agent-status":)" +
         Quote(Annotation()) + R"(,")" + LD + R"(/location":"loc-1",")" + LD +
         R"(/node-group":"workers",")" + LD + R"(/node-identifier":"id-1",")" + LD +
         R"(/node-ordinal":"2"}},"status":{"conditions":[)" + kConditionsJSON +
         R"(,{"$patch":"delete","type":"TolvoAgentKubeletReady"}]}})";
}

// The exact TolvoNode body of the fixture.
std::string CRBody() {
  return R"({"kind":"TolvoNode","apiVersion":"core.)" + LD +
         R"(/v1","metadata":{"name":"id-1","creationTimestamp":null,)" + R"("labels":{")" + LD +
         R"(/location":"loc-1",")" + LD + R"(/node-group":"workers",")" + LD +
         R"(/node-name":"node-1",")" + LD + R"(/node-ordinal":"2"},"annotations":{")" + LD +
         R"(/location":"loc-1",")" + LD + R"(/node-group":"workers",")" + LD +
         R"(/node-name":"node-1",")" + LD + R"(/node-ordinal":"2"}},)" +
         R"("components":{"agent":{"clusterName":"c1","location":"loc-1","nodeGroup":"workers","nodeOrdinal":"2",)" +
         R"("nodeName":"node-1","nodeIdentifier":"","version":)" + CRVersion() +
         R"(,"startTime":"2026-12-15T03:00:00Z","lastHeartbeatTime":"2026-12-15T04:00:00Z","binarySha256":"b1",)" +
         R"("configSha256":")" + kEmptySha + R"(","masterNumber":"3","conditions":[)" +
         kConditionsJSON + "]}}}";
}

const char* kRemoveEntry = R"({"components":{"agent":null}})";

std::string NodeJSON(const std::string& labels) {
  return R"({"kind":"Node","metadata":{"name":"node-1","labels":)" + labels +
         R"(},"status":{"conditions":[{"type":"Ready"},{"type":"TolvoAgentKubeletReady"},{"type":"TolvoAgentReady"},)"
         R"({"type":"TolvoSeederAgentReady"}]}})";
}

std::string CRWithSeeder(const char* heartbeat) {
  return R"({"kind":"TolvoNode","metadata":{"name":"id-1"},"components":{"agent":{"lastHeartbeatTime":"2026-12-15T03:00:00Z"},)"
         R"("seeder":{"lastHeartbeatTime":")" +
         std::string(heartbeat) + R"("}}})";
}

class RecordingStore final : public objectstore::ObjectStore {
 public:
  Error Close() override { return {}; }
  Error DeleteObject(std::string_view) override { return {}; }
  objectstore::GetResult GetObjectIfModified(std::string_view, std::string_view) override {
    return {};
  }
  objectstore::InfoResult GetObjectInfo(std::string_view) override { return {}; }
  objectstore::ListResult ListObjects(std::string_view) override { return {}; }
  Error PutObject(std::string_view name, std::string content, objectstore::TimePoint t) override {
    puts.push_back({std::string(name), std::move(content), t});
    return fail;
  }
  struct Put {
    std::string name, content;
    objectstore::TimePoint time;
  };
  std::vector<Put> puts;
  Error fail;
};

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() : clock_(T("2026-12-15T04:00:00Z")), table_(&clock_) {}

  void SetUp() override {
    auto s = FakeAPIServer::Start(PKI());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    var_lib_ = dir_.path() + "/var/lib";
    ASSERT_FALSE(server_->WriteKubeconfig(Kubeconfig()));
    seams_.conditions = &table_;
    seams_.clock = &clock_;
    seams_.fixed_var_lib_dir = dir_.path() + "/fixed";
    seams_.user_agent = "tolvo/test (linux/amd64)";
    table_.UpdateTolvoAgentInstanceReady("h", "h", {}, {});
    table_.UpdateTolvoAgentReady(
        {}, Error::New("Get \"https://user:secret@store.example/x?X-Amz-Signature=abc\": 403"));
  }

  std::string Kubeconfig() {
    fs::create_directories(var_lib_ + "/kubelet");
    return var_lib_ + "/kubelet/kubeconfig";
  }

  std::unique_ptr<config::Config> MakeConfig(const std::string& extra = "") {
    auto cfg = std::make_unique<config::Config>();
    const std::string yaml =
        "tolvo:\n  fixed:\n    var_lib_dir: " + var_lib_ +
        "\ncluster:\n  name: c1\nlocation: loc-1\nnode_group: workers\nnode_ordinal: 2\n"
        "node_identifier: id-1\nmaster_number: 3\nis_master: false\n" +
        extra;
    EXPECT_FALSE(cfg->MergeYaml(yaml));
    return cfg;
  }

  // Keeps the store write's error in store_err_.
  void Report(config::Config* cfg, objectstore::ObjectStore* store = nullptr,
              const std::string& node = "node-1", const std::string& prefix = "TolvoAgent",
              const std::string& component = "agent") {
    store_err_ = reportConditions(cfg, store, prefix, component, StatusAnnotationKey(component),
                                  node, "b1", T("2026-12-15T03:00:00Z"), "", "", {}, seams_);
  }

  TempDir dir_;
  std::string var_lib_;
  lib::clock::FakeClock clock_;
  conditions::Conditions table_;
  ReportSeams seams_;
  Error store_err_;
  std::unique_ptr<FakeAPIServer> server_;
};

// Each row: the scripted answers, the inputs, and every request that must reach the server
// (method, path, content type, body) in order.
TEST_F(ReportTest, ScenarioTable) {
  const std::string agreeing = "{\"" + LD + "/location\":\"loc-1\",\"" + LD +
                               "/node-group\":\"\",\"kubernetes.io/os\":\"linux\"}";
  const std::string disagreeing = "{\"" + LD + "/node-group\":\"masters\"}";
  const Reply ok{200, "{}"};
  const Reply crd_found{200, R"({"kind":"CustomResourceDefinition"})"};
  struct Row {
    std::string name;
    std::map<std::string, Reply> replies;  // "METHOD path"
    std::string node_name;
    std::string extra_config;
    std::vector<Recorded> want;
  };
  const Recorded get_node{"GET", kNodePath, "", ""};
  const Recorded patch_node{"PATCH", kNodeStatusPath, kSMP, NodePatch()};
  const Recorded get_crd{"GET", kCRDPath, "", ""};
  const Recorded post_crd{"POST", kCRDsPath, kJSON, api::v1::CRDDefinitionJSON()};
  const Recorded get_cr{"GET", kCRPath, "", ""};
  const Recorded post_cr{"POST", kCRsPath, kJSON, CRBody()};
  const Recorded patch_cr{"PATCH", kCRPath, kMP, CRBody()};
  const Recorded remove_entry{"PATCH", kCRPath, kMP, kRemoveEntry};
  const Recorded delete_cr{"DELETE", kCRPath, "", ""};
  const std::vector<Row> rows = {
      {"node reported, other entry exactly 120 s old: only this entry goes",
       {{"GET " + kNodePath, {200, NodeJSON(agreeing)}},
        {"PATCH " + kNodeStatusPath, ok},
        {"GET " + kCRDPath, crd_found},
        {"GET " + kCRPath, {200, CRWithSeeder("2026-12-15T03:58:00Z")}},
        {"PATCH " + kCRPath, ok}},
       "node-1",
       "",
       {get_node, patch_node, get_crd, get_cr, remove_entry}},
      {"node reported, other entry 121 s old: the object goes",
       {{"GET " + kNodePath, {200, NodeJSON(agreeing)}},
        {"PATCH " + kNodeStatusPath, ok},
        {"GET " + kCRDPath, crd_found},
        {"GET " + kCRPath, {200, CRWithSeeder("2026-12-15T03:57:59Z")}},
        {"DELETE " + kCRPath, ok}},
       "node-1",
       "",
       {get_node, patch_node, get_crd, get_cr, delete_cr}},
      {"node reported, no object: nothing more",
       {{"GET " + kNodePath, {200, NodeJSON("{}")}},
        {"PATCH " + kNodeStatusPath, ok},
        {"GET " + kCRDPath, crd_found}},
       "node-1",
       "",
       {get_node, patch_node, get_crd, get_cr}},
      {"node 404: the definition is created and the object posted",
       {{"POST " + kCRDsPath, {201, "{}"}}, {"POST " + kCRsPath, {201, "{}"}}},
       "node-1",
       "",
       {get_node, get_crd, post_crd, get_cr, post_cr}},
      {"node patch 500: tried once, the object is patched when it exists",
       {{"GET " + kNodePath, {200, NodeJSON(agreeing)}},
        {"PATCH " + kNodeStatusPath, {500, StatusBody(500, "InternalError", "etcd down")}},
        {"GET " + kCRDPath, crd_found},
        {"GET " + kCRPath, {200, CRWithSeeder("2026-12-15T03:59:00Z")}},
        {"PATCH " + kCRPath, ok}},
       "node-1",
       "",
       {get_node, patch_node, get_crd, get_cr, patch_cr}},
      {"labels disagree: the Node is still patched and the object written",
       {{"GET " + kNodePath, {200, NodeJSON(disagreeing)}},
        {"PATCH " + kNodeStatusPath, ok},
        {"GET " + kCRDPath, crd_found},
        {"POST " + kCRsPath, {201, "{}"}}},
       "node-1",
       "",
       {get_node, patch_node, get_crd, get_cr, post_cr}},
      {"definition check 403: nothing created, the object requests still run",
       {{"GET " + kCRDPath,
         {403, StatusBody(403, "Forbidden", "customresourcedefinitions is forbidden")}},
        {"POST " + kCRsPath, {403, StatusBody(403, "Forbidden", "tolvonodes is forbidden")}}},
       "node-1",
       "",
       {get_node, get_crd, get_cr, post_cr}},
      {"object GET 500 with the node not reported: a create is tried",
       {{"GET " + kCRDPath, crd_found}, {"GET " + kCRPath, {500, "boom"}}},
       "node-1",
       "",
       {get_node, get_crd, get_cr, post_cr}},
      {"object GET 500 with the node reported: nothing more",
       {{"GET " + kNodePath, {200, NodeJSON("{}")}},
        {"PATCH " + kNodeStatusPath, ok},
        {"GET " + kCRDPath, crd_found},
        {"GET " + kCRPath, {500, "boom"}}},
       "node-1",
       "",
       {get_node, patch_node, get_crd, get_cr}},
      {"empty node name: no Node step", {{"GET " + kCRDPath, crd_found}}, "", "", {}},
      {"empty identifier: no object or definition requests",
       {{"GET " + kNodePath, {200, NodeJSON("{}")}}, {"PATCH " + kNodeStatusPath, ok}},
       "node-1",
       "node_identifier: ''\n",
       {get_node, {"PATCH", kNodeStatusPath, kSMP, "(not compared)"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_->Clear();
    for (const auto& [key, reply] : row.replies) {
      const auto sp = key.find(' ');
      server_->On(key.substr(0, sp), key.substr(sp + 1), reply);
    }
    auto cfg = MakeConfig(row.extra_config);
    Report(cfg.get(), nullptr, row.node_name);
    std::vector<Recorded> want = row.want;
    if (row.name.rfind("empty node name", 0) == 0) {
      // The object carries an empty node name then.
      std::string body = CRBody();
      for (std::string from : {"/node-name\":\"node-1\"", "\"nodeName\":\"node-1\""}) {
        std::string to = from;
        to.replace(to.find("node-1"), 6, "");
        for (size_t p; (p = body.find(from)) != std::string::npos;)
          body.replace(p, from.size(), to);
      }
      want = {get_crd, get_cr, {"POST", kCRsPath, kJSON, body}};
    }
    const auto got = server_->Requests();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].method, want[i].method) << i;
      EXPECT_EQ(got[i].path, want[i].path) << i;
      EXPECT_EQ(got[i].content_type, want[i].content_type) << i;
      if (want[i].body != "(not compared)") {
        EXPECT_EQ(got[i].body, want[i].body) << i;
      }
    }
    // The status file is written in every case.
    EXPECT_FALSE(ReadFile(var_lib_ + "/tolvo/status-agent.yaml").empty());
  }
  EXPECT_EQ(server_->LastUserAgent(), "tolvo/test (linux/amd64)");
}

TEST_F(ReportTest, CredentialsNeverLeaveInTheClear) {
  server_->On("GET", kNodePath, {200, NodeJSON("{}")});
  server_->On("PATCH", kNodeStatusPath, {500, "x"});
  auto cfg = MakeConfig();
  Report(cfg.get());
  for (const auto& r : server_->Requests()) {
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.path;
    EXPECT_EQ(r.body.find("X-Amz-Signature"), std::string::npos) << r.path;
  }
  const std::string file = ReadFile(var_lib_ + "/tolvo/status-agent.yaml");
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_NE(file.find("https://***@store.example/x?***"), std::string::npos) << file;
}

// The status file is replaced, never rewritten in place: a reader that opened the old file reads
// it whole, and no temporary file stays behind.
TEST_F(ReportTest, StatusFileIsReplacedWhole) {
  auto cfg = MakeConfig();
  Report(cfg.get(), nullptr, "node-1");
  const std::string path = var_lib_ + "/tolvo/status-agent.yaml";
  const std::string first = ReadFile(path);
  ASSERT_NE(first.find("nodeName: node-1"), std::string::npos) << first;
  std::ifstream old_reader(path, std::ios::binary);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(var_lib_ + "/tolvo"))
      out.insert(e.path().filename().string());
    return out;
  };
  const auto names_before = names();
  Report(cfg.get(), nullptr, "node-2");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  std::stringstream held;
  held << old_reader.rdbuf();
  EXPECT_EQ(held.str(), first);
  EXPECT_NE(ReadFile(path).find("nodeName: node-2"), std::string::npos);
  EXPECT_EQ(names(), names_before);
}

TEST_F(ReportTest, StatusFileAndStoreObjectBytes) {
  auto cfg = MakeConfig("is_master: true\nnode_group: master\n");
  RecordingStore store;
  Report(cfg.get(), &store, "node-1", "TolvoSeeder", "seeder");
  // The version block depends on the build; the status document's own emitter writes it.
  const auto v = version::Get();
  TolvoNodeStatus only_version;
  only_version.Version = communication::TolvoVersion{v.Version,   v.BuildNumber, v.BuildDate,
                                                     v.GitCommit, v.GitBranch,   v.GitTreeState,
                                                     v.GoVersion, v.Compiler,    v.Platform};
  std::string version_yaml = communication::ToYaml(only_version);
  ASSERT_EQ(version_yaml.rfind("nodeOrdinal: 0\nversion:\n", 0), 0u) << version_yaml;
  version_yaml = version_yaml.substr(std::string("nodeOrdinal: 0\nversion:\n").size());
  const std::string want =
      std::string(
          "clusterName: c1\nlocation: loc-1\nnodeGroup: master\nnodeOrdinal: 2\n"
          "nodeIdentifier: id-1\nnodeName: node-1\nmasterNumber: 3\nbinarySha256: b1\n"
          "configSha256: ") +
      kEmptySha + "\nversion:\n" + version_yaml +
      "startTime: 2026-12-15T03:00:00Z\nlastHeartbeatTime: 2026-12-15T04:00:00Z\n"
      "conditions:\n"
      "- type: TolvoAgentInstanceReady\n  status: \"True\"\n"
      "  lastHeartbeatTime: 2026-12-15T04:00:00Z\n  lastTransitionTime: 2026-12-15T04:00:00Z\n"
      "  reason: AgentRunning\n  message: Agent is running\n"
      "- type: TolvoAgentReady\n  status: \"False\"\n"
      "  lastHeartbeatTime: 2026-12-15T04:00:00Z\n  lastTransitionTime: 2026-12-15T04:00:00Z\n"
      "  reason: SecretStoreAccessError\n"
      "  message: 'Get \"https://***@store.example/x?***\": 403'\n";
  const std::string path = var_lib_ + "/tolvo/status-seeder.yaml";
  EXPECT_EQ(ReadFile(path), want);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(store.puts.size(), 1u);
  EXPECT_EQ(store.puts[0].name, "data/master/status-master-seeder-2.yaml");
  EXPECT_EQ(store.puts[0].content, want);
  EXPECT_EQ(store.puts[0].time, T("2026-12-15T04:00:00Z"));
}

TEST_F(ReportTest, StoreWriteOnlyForMastersWithAnOrdinal) {
  struct Row {
    const char* name;
    std::string extra;
    bool with_store;
    size_t puts;
  } rows[] = {
      {"master", "is_master: true\n", true, 1},
      {"worker", "", true, 0},
      {"master without store", "is_master: true\n", false, 0},
      {"negative ordinal", "is_master: true\nnode_ordinal: -1\n", true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingStore store;
    store.fail = Error::New("store down");  // a failure is logged, the file is still written
    fs::remove_all(var_lib_ + "/tolvo");
    auto cfg = MakeConfig(row.extra);
    // The store's failure is returned for the caller's condition, named with the object.
    Report(cfg.get(), row.with_store ? &store : nullptr, "", "TolvoSeeder", "seeder");
    EXPECT_EQ(store.puts.size(), row.puts);
    EXPECT_EQ(store_err_.Text(), row.puts == 0 ? ""
                                        : "Error writing file data/master/status-master-seeder-2.yaml "
                                          "to the secret store: store down");
    EXPECT_TRUE(fs::exists(var_lib_ + "/tolvo/status-seeder.yaml"));
  }
}

TEST_F(ReportTest, WithoutConfigurationOrKubeconfig) {
  // No configuration: only the file under the fixed directory, no request.
  Report(nullptr, nullptr, "node-1", "TolvoSeeder", "seeder");
  EXPECT_TRUE(server_->Requests().empty());
  const std::string fixed = ReadFile(seams_.fixed_var_lib_dir + "/tolvo/status-seeder.yaml");
  EXPECT_NE(fixed.find("nodeOrdinal: 0\n"), std::string::npos) << fixed;
  EXPECT_EQ(fixed.find("location"), std::string::npos);

  // No kubeconfig: no request, the file is written.
  fs::remove(var_lib_ + "/kubelet/kubeconfig");
  auto cfg = MakeConfig();
  Report(cfg.get());
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(fs::exists(var_lib_ + "/tolvo/status-agent.yaml"));

  // A kubeconfig whose CA does not match the server: requests fail on TLS, nothing is sent.
  ASSERT_FALSE(server_->WriteKubeconfig(Kubeconfig()));
  std::string text = ReadFile(Kubeconfig());
  {
    std::ofstream out(Kubeconfig());
    out << text.replace(text.find("certificate-authority-data"), 26, "certificate-authority-dat_");
  }
  Report(cfg.get());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST(ReportLabels, LabelValuesAndSafety) {
  EXPECT_EQ(validKubernetesLabelValue("a"), "a");
  EXPECT_EQ(validKubernetesLabelValue("a-b_c.d"), "a-b_c.d");
  EXPECT_EQ(validKubernetesLabelValue(std::string(63, 'x')), std::string(63, 'x'));
  EXPECT_EQ(validKubernetesLabelValue(std::string(64, 'x')), "");
  EXPECT_EQ(validKubernetesLabelValue(""), "");
  EXPECT_EQ(validKubernetesLabelValue("-a"), "");
  EXPECT_EQ(validKubernetesLabelValue("a b"), "");
  EXPECT_EQ(validKubernetesLabelValue("a\"b"), "");

  config::Config cfg;
  const std::string long_loc(64, 'l');
  ASSERT_FALSE(cfg.MergeYaml("location: " + long_loc +
                             "\nnode_group: 'a\"b/c'\nnode_ordinal: -1\nnode_identifier: id\n"));
  TolvoNodeStatus st;
  const auto body =
      nlohmann::json::parse(NodePatchBody(cfg, "TolvoAgent", LD + "/agent-status", {}, st));
  const auto& labels = body["metadata"]["labels"];
  const auto& ann = body["metadata"]["annotations"];
  EXPECT_EQ(labels[LD + "/location"], "");
  EXPECT_EQ(ann[LD + "/location"], long_loc);
  EXPECT_EQ(labels[LD + "/node-group"], "");
  EXPECT_EQ(ann[LD + "/node-group"], "a\"b/c");
  EXPECT_EQ(labels[LD + "/node-ordinal"], "");
  EXPECT_EQ(labels[LD + "/node-identifier"], "id");
  EXPECT_EQ(body["status"]["conditions"], nlohmann::json::array());
}

TEST(ReportNames, PathsAndKeys) {
  EXPECT_EQ(StatusAnnotationKey("seeder"), LD + "/seeder-status");
  EXPECT_EQ(StatusObjectName("agent", 0), "data/master/status-master-agent-0.yaml");
  ReportSeams seams;
  EXPECT_EQ(StatusFilePath(nullptr, "agent", seams), "/var/lib/tolvo/status-agent.yaml");
  config::Config cfg;
  EXPECT_EQ(StatusFilePath(&cfg, "seeder", seams), "/var/lib/tolvo/status-seeder.yaml");
}

}  // namespace
}  // namespace tolvo::cmd
