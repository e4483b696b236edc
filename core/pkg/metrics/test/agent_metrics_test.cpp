#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/pkg/metrics/metrics.h"
#include "core/pkg/version/version.h"
#include "lib/clock/fake.h"
#include "lib/http/http.h"
#include "testing/capture/fd_capture.h"
#include "testing/wait/wait.h"

namespace tolvo::metrics {
namespace {

namespace lm = lib::metrics;

std::string BuildInfoLine() {
  const version::Info v = version::Get();
  return "tolvo_agent_build_info{buildDate=\"" + v.BuildDate + "\",buildNumber=\"" + v.BuildNumber +
         "\",compiler=\"" + v.Compiler + "\",gitBranch=\"" + v.GitBranch + "\",gitCommit=\"" +
         v.GitCommit + "\",gitTreeState=\"" + v.GitTreeState + "\",goVersion=\"" + v.GoVersion +
         "\",platform=\"" + v.Platform + "\",version=\"" + v.Version + "\"} 1\n";
}

TEST(AgentMetrics, ExpositionOfTheSevenCollectors) {
  lm::Registry reg;
  Metrics m(reg);
  lib::clock::FakeClock clock;  // 2020-01-01T00:00:00Z
  Response first = Handle(m, Request{"GET", "/metrics", false, ""}, clock);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // Only the unlabelled gauge is present before anything is written.
  EXPECT_EQ(first.body,
            "# HELP tolvo_agent_start_time_seconds When the node was started\n"
            "# TYPE tolvo_agent_start_time_seconds gauge\n"
            "tolvo_agent_start_time_seconds 0\n");

  m.SetStatus("initializing", 0);
  m.SetStatus("running", 1);
  m.SetCondition("disk_space_pressure", "/var/lib/docker", 0);
  m.SetCondition("platform_unsupported", "", 1);
  m.CountOperation(kCheckDockerConfig);
  m.CountOperation(kUpdateDockerConfig);
  m.CountError(kUpdateDockerConfig);
  m.ObserveLatencyMicros(kCheckDockerConfig, 1500.25);
  m.CountOperation(kCheckSecrets);
  m.ObserveLatencyMicros(kCheckSecrets, 1234567);

  Response second = Handle(m, Request{"GET", "/metrics", true, "*/*"}, clock);
  EXPECT_EQ(
      second.body,
      "# HELP tolvo_agent_build_info How the tolvo agent was built\n"
      "# TYPE tolvo_agent_build_info gauge\n" +
          BuildInfoLine() +
          "# HELP tolvo_agent_condition What condition of tolvo agent\n"
          "# TYPE tolvo_agent_condition gauge\n"
          "tolvo_agent_condition{condition=\"disk_space_pressure\",id=\"/var/lib/docker\"} 0\n"
          "tolvo_agent_condition{condition=\"platform_unsupported\",id=\"\"} 1\n"
          "# HELP tolvo_agent_runtime_operations How many operations\n"
          "# TYPE tolvo_agent_runtime_operations counter\n"
          "tolvo_agent_runtime_operations{operation_type=\"check_docker_config\"} 1\n"
          "tolvo_agent_runtime_operations{operation_type=\"check_secrets\"} 1\n"
          "tolvo_agent_runtime_operations{operation_type=\"update_docker_config\"} 1\n"
          "# HELP tolvo_agent_runtime_operations_errors How many operations errors\n"
          "# TYPE tolvo_agent_runtime_operations_errors counter\n"
          "tolvo_agent_runtime_operations_errors{operation_type=\"update_docker_config\"} 1\n"
          "# HELP tolvo_agent_runtime_operations_latency_microseconds Runtime operations latency "
          "in "
          "microseconds\n"
          "# TYPE tolvo_agent_runtime_operations_latency_microseconds summary\n"
          "tolvo_agent_runtime_operations_latency_microseconds_sum{operation_type=\"check_docker_"
          "config\"} "
          "1500.25\n"
          "tolvo_agent_runtime_operations_latency_microseconds_count{operation_type=\"check_docker_"
          "config\"} 1\n"
          "tolvo_agent_runtime_operations_latency_microseconds_sum{operation_type=\"check_"
          "secrets\"} "
          "1.234567e+06\n"
          "tolvo_agent_runtime_operations_latency_microseconds_count{operation_type=\"check_"
          "secrets\"} 1\n"
          "# HELP tolvo_agent_start_time_seconds When the node was started\n"
          "# TYPE tolvo_agent_start_time_seconds gauge\n"
          "tolvo_agent_start_time_seconds 1.5778368e+09\n"
          "# HELP tolvo_agent_status What status of tolvo agent\n"
          "# TYPE tolvo_agent_status gauge\n"
          "tolvo_agent_status{status=\"initializing\"} 0\n"
          "tolvo_agent_status{status=\"running\"} 1\n");
}

TEST(AgentMetrics, RoutesMethodsAndAccept) {
  lm::Registry reg;
  Metrics m(reg);
  lib::clock::FakeClock clock;
  const struct {
    Request req;
    int want;
  } cases[] = {
      {{"GET", "/metrics", false, ""}, 200},
      {{"GET", "/metrics", true, ""}, 200},
      {{"GET", "/metrics", true, "*/*"}, 200},
      {{"GET", "/metrics", true,
        "application/openmetrics-text;version=1.0.0;q=0.75,text/plain;version=0.0.4;q=0.5,*/"
        "*;q=0.1"},
       200},
      {{"GET", "/metrics", true, "text/plain"}, 406},
      {{"GET", "/metrics", true, "text/plain, application/json"}, 406},
      {{"POST", "/metrics", false, ""}, 405},
      {{"HEAD", "/metrics", false, ""}, 405},
      {{"POST", "/metrics", true, "text/plain"}, 405},
      {{"GET", "/", false, ""}, 404},
      {{"POST", "/x", false, ""}, 404},
      {{"GET", "/metrics/", false, ""}, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Handle(m, c.req, clock).status, c.want)
        << c.req.method << " " << c.req.path << " " << c.req.accept;
  }
  // Only served scrapes set the start time.
  EXPECT_EQ(m.StartTime->Value(), 1577836800);
}

TEST(AgentMetrics, RecoveryCatchesEverythingAndLogsItInFull) {
  struct Case {
    std::string name;
    std::function<Response()> answer;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"standard exception",
       []() -> Response { throw std::runtime_error("first line\nsecond line"); },
       "recover from panic situation: - first line\n\tsecond line\r\n"},
      {"anything else", []() -> Response { throw 7; },
       "recover from panic situation: - exception of type int\r\n"},
  };
  for (const auto& c : cases) {
    testcapture::StderrCapture err;
    Response res = AnswerOrRecover(c.answer);
    const std::string text = err.Stop();
    EXPECT_EQ(res.status, 500) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    EXPECT_NE(text.find("<http-server> ERROR: [restful] "), std::string::npos)
        << c.name << ": " << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << ": " << text;
    // The call stack follows, a frame a line.
    EXPECT_NE(text.find("\r\n\t    "), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_EQ(RecoveryText("x", {"f", "g"}),
            "[restful] recover from panic situation: - x\r\n    f\r\n    g\r\n");
}

TEST(AgentMetrics, DuplicateRegistrationIsFatal) {
  EXPECT_EXIT(
      {
        lm::Registry reg;
        Metrics a(reg);
        Metrics b(reg);
      },
      ::testing::ExitedWithCode(2), "duplicate");
}

TEST(AgentMetrics, ServerConfig) {
  HTTPServerConfig c;
  c.Port = 11250;
  EXPECT_EQ(c.GetAddr(), ":11250");
  c.Address = "127.0.0.1";
  EXPECT_EQ(c.GetAddr(), "127.0.0.1:11250");
  EXPECT_FALSE(ServerConfigFor(false, 11250));
  EXPECT_FALSE(ServerConfigFor(true, 0));
  EXPECT_FALSE(ServerConfigFor(true, -5));
  ASSERT_TRUE(ServerConfigFor(true, 11250));
  EXPECT_EQ(ServerConfigFor(true, 11250)->GetAddr(), ":11250");
  EXPECT_EQ(ServerConfigFor(true, 65536)->Port, 0);  // any free port
  EXPECT_EQ(ServerConfigFor(true, 65537)->Port, 1);
  EXPECT_EQ(InitServerWithConfig(false, 11250), nullptr);
  EXPECT_EQ(InitServerWithConfig(true, 0), nullptr);
  EXPECT_EQ(InitServerWithConfig(true, -1), nullptr);
}

// A real server on a free loopback port, scraped with curl while the collectors are written.
class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<HTTPServerConfig>();
    config_->Address = "127.0.0.1";
    server_ = std::make_shared<HTTPServer>(config_, &m_);
    thread_ = std::thread([this] { result_ = server_->ServeOnce(); });
    ASSERT_TRUE(testwait::WaitUntil([&] { return server_->BoundPort() != 0; }));
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->BoundPort()) + path;
  }

  lm::Registry reg_;
  Metrics m_{reg_};
  std::shared_ptr<HTTPServerConfig> config_;
  std::shared_ptr<HTTPServer> server_;
  std::thread thread_;
  Error result_;
};

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(ServedTest, CurlStatusTable) {
  const struct {
    std::string args;
    std::string want;
  } cases[] = {
      {"'" + Url("/metrics") + "'", "200"},
      {"-H 'Accept: application/openmetrics-text;version=1.0.0;q=0.5,*/*;q=0.1' '" +
           Url("/metrics") + "'",
       "200"},
      {"-H 'Accept: text/plain' '" + Url("/metrics") + "'", "406"},
      {"-X POST -d '' '" + Url("/metrics") + "'", "405"},
      {"'" + Url("/") + "'", "404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + c.args), c.want)
        << c.args;
  }
  std::string headers = Shell("curl -s -D - -o /dev/null --max-time 10 '" + Url("/metrics") + "'");
  EXPECT_NE(headers.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << headers;
}

TEST_F(ServedTest, FirstAndSecondScrape) {
  lib::http::Client client;
  auto first = client.Get(Url("/metrics"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(first->body.find("tolvo_agent_start_time_seconds 0\n"), std::string::npos);
  EXPECT_EQ(first->body.find("tolvo_agent_build_info"), std::string::npos);
  auto second = client.Get(Url("/metrics"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body.find("tolvo_agent_start_time_seconds 0\n"), std::string::npos);
  EXPECT_NE(second->body.find(BuildInfoLine()), std::string::npos);
}

TEST_F(ServedTest, ParsedByPrometheusClient) {
  std::string python;
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    if (std::system((std::string(py) + " -c 'import prometheus_client' 2>/dev/null").c_str()) ==
        0) {
      python = py;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  m_.SetStatus("running", 1);
  m_.SetCondition("disk_space_pressure", "/a \"quoted\"\\dir", 1);
  m_.CountOperation(kCheckSecrets);
  m_.ObserveLatencyMicros(kCheckSecrets, 12.5);
  (void)Shell("curl -s -o /dev/null --max-time 10 '" + Url("/metrics") + "'");  // sets build info
  std::string out =
      Shell("curl -s --max-time 10 '" + Url("/metrics") + "' | " + python +
            " -c 'import sys\n"
            "from prometheus_client.parser import text_string_to_metric_families as p\n"
            "for f in p(sys.stdin.read()):\n"
            "  for s in f.samples: print(f.type, s.name, sorted(s.labels.items()), s.value)\n'");
  EXPECT_NE(out.find("gauge tolvo_agent_status [('status', 'running')] 1.0"), std::string::npos)
      << out;
  EXPECT_NE(out.find("('id', '/a \"quoted\"\\\\dir')"), std::string::npos) << out;
  EXPECT_NE(out.find("summary tolvo_agent_runtime_operations_latency_microseconds_sum"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tolvo_agent_build_info"), std::string::npos) << out;
}

TEST_F(ServedTest, ConcurrentScrapesAndUpdates) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      m_.CountOperation(kCheckDockerConfig);
      m_.ObserveLatencyMicros(kCheckDockerConfig, i);
      m_.SetCondition("disk_space_pressure", "/d" + std::to_string(i % 5), i % 2);
    }
  });
  std::vector<std::thread> scrapers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      lib::http::Client client;
      for (int i = 0; i < 20; ++i) {
        auto r = client.Get(Url("/metrics"));
        if (r && r->status == 200) ok.fetch_add(1);
      }
    });
  }
  for (auto& s : scrapers) s.join();
  stop.store(true);
  writer.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(AgentMetricsProcess, SecondServerOnTheSamePortExitsWithStatus1) {
  lm::Registry reg;
  Metrics m(reg);
  auto config = std::make_shared<HTTPServerConfig>();
  config->Address = "127.0.0.1";
  auto first = std::make_shared<HTTPServer>(config, &m);
  std::thread t([&] { (void)first->ServeOnce(); });
  EXPECT_TRUE(testwait::WaitUntil([&] { return first->BoundPort() != 0; }));
  const int port = first->BoundPort();
  ASSERT_NE(port, 0);
  EXPECT_EXIT(
      {
        auto c = std::make_shared<HTTPServerConfig>();
        c->Address = "127.0.0.1";
        c->Port = static_cast<uint16_t>(port);
        HTTPServer(c, &m).Serve();
      },
      ::testing::ExitedWithCode(1), "Metrics http server has unexpectedly stopped: ");
  first->Stop();
  t.join();
}

}  // namespace
}  // namespace tolvo::metrics
