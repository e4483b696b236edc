// The agent's metric collectors and the metrics endpoint.
//
// Seven collectors, registered in this order in their registry:
//   tolvo_agent_status{status}                      gauge vector  "What status of tolvo agent"
//   tolvo_agent_condition{condition,id}             gauge vector  "What condition of tolvo agent"
//   tolvo_agent_start_time_seconds                  gauge         "When the node was started"
//   tolvo_agent_build_info{version,...,platform}    gauge vector  "How the tolvo agent was built"
//   tolvo_agent_runtime_operations{operation_type}         counter vector
//   tolvo_agent_runtime_operations_errors{operation_type}  counter vector
//   tolvo_agent_runtime_operations_latency_microseconds{operation_type}  summary (count, sum)
//
// Every process has one default set (Default(), created on first use, which registers it in
// lib::metrics::DefaultRegistry()); tests build fresh Metrics objects with registries of their
// own. All collector operations are thread-safe.
//
// The endpoint: only the agent serves, on plain HTTP, GET "/metrics". Other paths get 404,
// other methods on "/metrics" 405, and an Accept header that names no "*/*" entry 406 (a
// missing or empty Accept header is served). After each served scrape the start-time gauge is
// set to the current time in whole seconds and the build-info series of this build to 1, so the
// first scrape shows a start time of 0 and no build-info series.
//
// Exposure: the endpoint is unauthenticated and listens on every address, by design (the
// "read-only port"); it serves only counters and the build record. Unlike a bare Go server it
// has read and write time limits (those of lib::http's server), so a slow client cannot hold a
// connection open forever.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/errors/errors.h"
#include "lib/metrics/metrics.h"

namespace tolvo::metrics {

// Operation types of the three operation collectors.
inline constexpr std::string_view kCheckDockerConfig = "check_docker_config";
inline constexpr std::string_view kUpdateDockerConfig = "update_docker_config";
inline constexpr std::string_view kCheckSecrets = "check_secrets";

class Metrics {
 public:
  // Creates the collectors and registers them in `registry` (which must outlive this object);
  // a refused registration ends the process (status 2).
  explicit Metrics(lib::metrics::Registry& registry);

  lib::metrics::Registry& Registry() const { return *registry_; }

  std::shared_ptr<lib::metrics::GaugeVec> Status;           // tolvo_agent_status
  std::shared_ptr<lib::metrics::GaugeVec> Condition;        // tolvo_agent_condition
  std::shared_ptr<lib::metrics::GaugeCollector> StartTime;  // tolvo_agent_start_time_seconds
  std::shared_ptr<lib::metrics::GaugeVec> BuildInfo;        // tolvo_agent_build_info
  std::shared_ptr<lib::metrics::CounterVec> Operations;     // tolvo_agent_runtime_operations
  std::shared_ptr<lib::metrics::CounterVec>
      OperationsErrors;  // tolvo_agent_runtime_operations_errors
  std::shared_ptr<lib::metrics::SummaryVec> OperationsLatency;  // ..._latency_microseconds

  // Helpers of the writers.
  void SetStatus(std::string_view status, double v) {
    Status->WithLabelValues({std::string(status)}).Set(v);
  }
  void SetCondition(std::string_view condition, std::string_view id, double v) {
    Condition->WithLabelValues({std::string(condition), std::string(id)}).Set(v);
  }
  void CountOperation(std::string_view type) {
    Operations->WithLabelValues({std::string(type)}).Inc();
  }
  void CountError(std::string_view type) {
    OperationsErrors->WithLabelValues({std::string(type)}).Inc();
  }
  void ObserveLatencyMicros(std::string_view type, double micros) {
    OperationsLatency->WithLabelValues({std::string(type)}).Observe(micros);
  }

 private:
  lib::metrics::Registry* registry_;
};

// The process-wide collectors in the default registry.
Metrics& Default();
// Creates the default collectors (the module's start-up step; Default() does it on first use).
void StartUp();

// ---- the endpoint ----

struct Request {
  std::string method;
  std::string path;
  bool has_accept = false;
  std::string accept;  // the Accept header (all fields joined with ",")
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Answers one request over the collectors (the route, method and Accept rules above), then,
// for a served scrape, updates the start time (from the clock) and the build info.
Response Handle(Metrics& m, const Request& req, const lib::clock::Clock& clock);

// The text the recovery handler logs: "[restful] recover from panic situation: - <what>\r\n",
// then one line "    <frame>\r\n" for every frame of the call stack given (outermost last).
std::string RecoveryText(std::string_view what, const std::vector<std::string>& frames = {});

// Runs `answer`. When it fails in any way (any exception, whatever its type), logs RecoveryText
// of everything the failure gives (the whole text of a standard exception, else the thrown
// type) with the call stack where it was recovered, as one ERROR message of the "http-server"
// logger, and answers 500 with no body. A C++ exception has unwound its own frames by then, so
// the stack starts at the recovery point, not at the throw.
Response AnswerOrRecover(const std::function<Response()>& answer);

struct HTTPServerConfig {
  uint16_t Port = 0;
  std::string Address;  // host part of the listen address; empty: every address
  // Address and Port joined as host:port (":11250" for the defaults, "[::1]:11250" for ::1).
  std::string GetAddr() const;
};

class HTTPServer {
 public:
  explicit HTTPServer(std::shared_ptr<HTTPServerConfig> config, Metrics* metrics = nullptr)
      : config_(std::move(config)), metrics_(metrics) {}
  // Logs "metrics server: start listening on %s:%d", then serves until the process ends. When
  // the listener cannot be opened or serving fails, logs ERROR "Metrics http server has
  // unexpectedly stopped: %v" and ends the process with status 1.
  void Serve();
  // As Serve, but returns the listen or serve error instead of ending the process (tests).
  Error ServeOnce();
  // The bound port while serving (0 before).
  int BoundPort() const { return bound_port_.load(); }
  // Stops ServeOnce (tests).
  void Stop();

 private:
  std::shared_ptr<HTTPServerConfig> config_;
  Metrics* metrics_;
  std::atomic<int> bound_port_{0};
  std::shared_ptr<void> server_;  // the lib::http server while serving
  std::mutex mu_;
};

std::shared_ptr<HTTPServer> NewHTTPServer(std::shared_ptr<HTTPServerConfig> config);

// The settings InitServerWithConfig serves with: none unless enabled and port > 0; the port
// narrowed to its low 16 bits, the address empty (every address).
std::optional<HTTPServerConfig> ServerConfigFor(bool enabled, int64_t port);

// Starts the endpoint in a task of its own when enabled and port > 0 (the port narrowed to its
// low 16 bits, so 65536 gives 0: any free port); otherwise does nothing and logs nothing.
// Returns the server started, or null.
std::shared_ptr<HTTPServer> InitServerWithConfig(bool enabled, int64_t port);

}  // namespace tolvo::metrics
