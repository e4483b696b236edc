#include "core/pkg/metrics/metrics.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/pkg/log/log.h"
#include "core/pkg/version/version.h"
#include "lib/url/url.h"

namespace tolvo::metrics {

namespace lm = lib::metrics;

Metrics::Metrics(lm::Registry& registry) : registry_(&registry) {
  Status =
      std::make_shared<lm::GaugeVec>(lm::Opts{"tolvo_agent_status", "What status of tolvo agent"},
                                     std::vector<std::string>{"status"});
  Condition = std::make_shared<lm::GaugeVec>(
      lm::Opts{"tolvo_agent_condition", "What condition of tolvo agent"},
      std::vector<std::string>{"condition", "id"});
  StartTime = std::make_shared<lm::GaugeCollector>(
      lm::Opts{"tolvo_agent_start_time_seconds", "When the node was started"});
  BuildInfo = std::make_shared<lm::GaugeVec>(
      lm::Opts{"tolvo_agent_build_info", "How the tolvo agent was built"},
      std::vector<std::string>{"version", "gitCommit", "gitBranch", "gitTreeState", "buildDate",
                               "buildNumber", "goVersion", "compiler", "platform"});
  Operations = std::make_shared<lm::CounterVec>(
      lm::Opts{"tolvo_agent_runtime_operations", "How many operations"},
      std::vector<std::string>{"operation_type"});
  OperationsErrors = std::make_shared<lm::CounterVec>(
      lm::Opts{"tolvo_agent_runtime_operations_errors", "How many operations errors"},
      std::vector<std::string>{"operation_type"});
  OperationsLatency = std::make_shared<lm::SummaryVec>(
      lm::Opts{"tolvo_agent_runtime_operations_latency_microseconds",
               "Runtime operations latency in microseconds"},
      std::vector<std::string>{"operation_type"});
  registry.MustRegister(
      {Status, Condition, StartTime, BuildInfo, Operations, OperationsErrors, OperationsLatency});
}

const log::Logger& ServerLogger() {
  static const log::Logger logger = log::New("http-server");
  return logger;
}

Metrics& Default() {
  static Metrics* m = [] {
    ServerLogger();
    return new Metrics(lm::DefaultRegistry());  // lives until the process ends
  }();
  return *m;
}

void StartUp() { Default(); }

namespace {
bool AcceptsAny(std::string_view accept) {
  size_t pos = 0;
  while (pos <= accept.size()) {
    size_t comma = accept.find(',', pos);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view entry = accept.substr(pos, comma - pos);
    if (size_t semi = entry.find(';'); semi != std::string_view::npos)
      entry = entry.substr(0, semi);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*/*") return true;
    pos = comma + 1;
  }
  return false;
}
}  // namespace

Response Handle(Metrics& m, const Request& req, const lib::clock::Clock& clock) {
  Response res;
  if (req.path != "/metrics") {
    res.status = 404;
    res.content_type = "text/plain; charset=utf-8";
    res.body = "404: Page Not Found";
    return res;
  }
  if (req.method != "GET") {
    res.status = 405;
    res.content_type = "text/plain; charset=utf-8";
    res.body = "405: Method Not Allowed";
    return res;
  }
  if (req.has_accept && !req.accept.empty() && !AcceptsAny(req.accept)) {
    res.status = 406;
    res.content_type = "text/plain; charset=utf-8";
    res.body = "406: Not Acceptable";
    return res;
  }
  res.content_type = std::string(lm::kTextContentType);
  res.body = m.Registry().Render();
  // After the answer: the time of this scrape and the build record.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  m.StartTime->Set(static_cast<double>(secs));
  const version::Info v = version::Get();
  m.BuildInfo
      ->WithLabelValues({v.Version, v.GitCommit, v.GitBranch, v.GitTreeState, v.BuildDate,
                         v.BuildNumber, v.GoVersion, v.Compiler, v.Platform})
      .Set(1);
  return res;
}

std::string RecoveryText(std::string_view what, const std::vector<std::string>& frames) {
  std::string text = "[restful] recover from panic situation: - " + std::string(what) + "\r\n";
  for (const auto& f : frames) text += "    " + f + "\r\n";
  return text;
}

namespace {

// The frames of the current call stack, innermost first, each as "function (file:line)",
// from the stack text of an error captured here (the capture's own frame left out).
std::vector<std::string> StackFrames() {
  const std::string verbose = Error::WithStack("").Verbose();
  std::vector<std::string> frames;
  size_t pos = verbose.find('\n');
  while (pos != std::string::npos) {
    const size_t next = verbose.find('\n', pos + 1);
    std::string line =
        verbose.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (!line.empty() && line[0] == '\t') {
      if (!frames.empty()) frames.back() += " (" + line.substr(1) + ")";
    } else if (!line.empty()) {
      frames.push_back(std::move(line));
    }
    pos = next;
  }
  if (!frames.empty()) frames.erase(frames.begin());
  return frames;
}

std::string FailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text =
        "exception of type " + std::string(status == 0 && name != nullptr ? name : type->name());
    std::free(name);
    return text;
  }
}

}  // namespace

Response AnswerOrRecover(const std::function<Response()>& answer) {
  try {
    return answer();
  } catch (...) {
    ServerLogger().Log(log::kError, RecoveryText(FailureText(), StackFrames()));
    Response res;
    res.status = 500;
    return res;
  }
}

std::string HTTPServerConfig::GetAddr() const { return lib::url::JoinHostPort(Address, Port); }

}  // namespace tolvo::metrics
