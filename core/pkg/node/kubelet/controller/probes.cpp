#include "core/pkg/node/kubelet/controller/probes.h"

#include <map>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/util/util.h"
#include "core/pkg/config/config.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/json/json.h"
#include "lib/strconv/strconv.h"
#include "lib/url/url.h"

namespace tolvo::kubelet {

namespace {

using lib::gofmt::Sprintf;
using lib::http::Client;
using lib::http::ClientOptions;

enum class Outcome { kAlive, kNotFound, kNotAllowed, kUnreachable, kOther };

struct Probe {
  Outcome outcome;
  Error err;
};

ClientOptions Options(std::chrono::milliseconds timeout) {
  ClientOptions o;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  if (secs.count() < 1) secs = std::chrono::seconds(1);
  o.connect_timeout = secs;
  o.total_timeout = secs;
  o.low_speed_bytes = 0;
  o.max_idle_connections = 3;
  o.proxy_from_environment = false;
  return o;
}

std::string ReasonPhrase(int code) {
  static const std::map<int, std::string> phrases = {
      {200, "OK"},           {301, "Moved Permanently"},
      {302, "Found"},        {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"},    {500, "Internal Server Error"},
      {502, "Bad Gateway"},  {503, "Service Unavailable"},
  };
  auto it = phrases.find(code);
  return it == phrases.end() ? std::string() : it->second;
}

// The status as "404 Not Found", with the usual phrase when the server sent none.
std::string StatusText(const lib::http::Response& r) {
  if (!r.reason.empty()) return r.Status();
  std::string phrase = ReasonPhrase(r.status);
  return phrase.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + phrase;
}

std::string URL(const KubeletEndpoints& ep, bool https, int port, const std::string& path) {
  return std::string(https ? "https://" : "http://") + lib::url::JoinURLHostPort(ep.host, port) +
         path;
}

lib::http::Request Get(const std::string& url, std::chrono::milliseconds timeout) {
  lib::http::Request req;
  req.url = url;
  req.total_timeout = timeout;
  req.connect_timeout = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  if (req.connect_timeout->count() < 1) req.connect_timeout = std::chrono::seconds(1);
  return req;
}

Probe ProbeOnce(const config::Config& cfg, const KubeletEndpoints& ep, bool https, int port,
                const std::string& path) {
  const std::string url = URL(ep, https, port, path);
  auto client = getKubeletHTTPClient(cfg, https, ep.timeout);
  if (!client) return {Outcome::kUnreachable, client.error()};
  auto req = Get(url, ep.timeout);
  req.sink = [](std::string_view) { return Error(); };  // the body is not looked at
  auto resp = (*client)->Do(req);
  if (!resp) return {Outcome::kUnreachable, resp.error()};
  if (resp->status >= 200 && resp->status <= 399) return {Outcome::kAlive, {}};
  Error err = Error::New(Sprintf("Error checking kubelet liveness at %v; status %v; status code %v",
                                 url, StatusText(*resp), static_cast<int64_t>(resp->status)));
  if (resp->status == 401 || resp->status == 403) return {Outcome::kNotAllowed, err};
  if (resp->status == 404) return {Outcome::kNotFound, err};
  return {Outcome::kOther, err};
}

// Probes the path on the three ports; true when one is alive. The probes' outcomes and errors
// are appended.
bool ProbeAll(const config::Config& cfg, const KubeletEndpoints& ep, const std::string& path,
              std::vector<Probe>& probes) {
  const struct {
    bool https;
    int port;
  } order[] = {{false, ep.healthz_port}, {false, ep.read_only_port}, {true, ep.secure_port}};
  for (const auto& o : order) {
    probes.push_back(ProbeOnce(cfg, ep, o.https, o.port, path));
    if (probes.back().outcome == Outcome::kAlive) return true;
  }
  return false;
}

Error JoinProbeErrors(const std::vector<Probe>& probes) {
  std::vector<Error> errs;
  for (const auto& p : probes) errs.push_back(p.err);
  return util::AppendErrors(errs);
}

Result<std::string> AskNodeName(const config::Config& cfg, const KubeletEndpoints& ep, bool https,
                                int port) {
  const std::string url = URL(ep, https, port, "/stats/summary?only_cpu_and_memory=true");
  auto client = getKubeletHTTPClient(cfg, https, ep.timeout);
  if (!client) {
    return Fail(
        Error::New(Sprintf("Error creating HTTP client to get nodeName from kubelet API at %q: %v",
                           url, client.error())));
  }
  auto req = Get(url, ep.timeout);
  req.max_body_bytes = kNodeNameBodyLimit;
  auto resp = (*client)->Do(req);
  if (!resp) {
    return Fail(Error::New(
        Sprintf("Error accessing kubelet API at %q to get nodeName: %v", url, resp.error())));
  }
  auto doc = lib::json::Parse(resp->body);
  if (!doc) {
    return Fail(Error::New(
        Sprintf("Error parsing kubelet API response at %q to get nodeName: %v", url, doc.error())));
  }
  const lib::value::Value* node = doc->IsMap() ? doc->Find("node") : nullptr;
  const lib::value::Value* name = node && node->IsMap() ? node->Find("nodeName") : nullptr;
  return name && name->IsString() ? name->AsString() : std::string();
}

}  // namespace

Result<std::shared_ptr<const Client>> getKubeletHTTPClient(const config::Config& cfg, bool https,
                                                           std::chrono::milliseconds timeout) {
  if (!https) {
    static const auto plain = std::make_shared<const Client>(Options(kProbeTimeout));
    if (timeout == kProbeTimeout) return plain;
    return std::make_shared<const Client>(Options(timeout));
  }
  const std::string safe = cfg.GetString("tolvo.fixed.safe_config_dir");
  const std::string cert_path = safe + "/current/kubelet.crt";
  const std::string key_path = safe + "/current/kubelet.key";
  auto fail = [&] {
    return Fail(Error::New(
        Sprintf("Cannot load kubelet cert/key pair from %q and %q", cert_path, key_path)));
  };
  auto cert = lib::fs::ReadFile(cert_path);
  auto key = lib::fs::ReadFile(key_path);
  if (!cert || !key) return fail();
  if (!gencert::ReadTLSKeyPair(*cert, *key)) return fail();
  ClientOptions o = Options(timeout);
  o.max_idle_connections = 0;
  o.tls.client_cert_pem = *cert;
  o.tls.client_key_pem = *key;
  o.tls.verify = lib::http::Verify::kNone;
  return std::make_shared<const Client>(std::move(o));
}

Error IsKubeletAlive(const config::Config& cfg, const KubeletEndpoints& ep) {
  std::vector<Probe> probes;
  if (ProbeAll(cfg, ep, "/healthz/syncloop", probes)) return {};
  const bool fall_back =
      probes[0].outcome == Outcome::kNotFound &&
      (probes[1].outcome == Outcome::kNotFound || probes[1].outcome == Outcome::kUnreachable) &&
      probes[2].outcome == Outcome::kNotFound;
  if (!fall_back) return JoinProbeErrors(probes);
  if (ProbeAll(cfg, ep, "/healthz", probes)) return {};
  return JoinProbeErrors(probes);
}

NodeNameResult GetKubeletNodeName(const config::Config& cfg, const KubeletEndpoints& ep) {
  std::vector<Error> errs;
  for (const auto& [https, port] :
       {std::pair{false, ep.read_only_port}, std::pair{true, ep.secure_port}}) {
    auto name = AskNodeName(cfg, ep, https, port);
    if (name && !name->empty()) return {*name, {}};
    if (!name) errs.push_back(name.error());
  }
  return {"", util::AppendErrors(errs)};
}

Result<std::string> KubernetesNodeName(const config::Config& cfg, const std::string& kubelet_name) {
  if (!kubelet_name.empty()) return kubelet_name;
  auto content = lib::fs::ReadFile(cfg.GetString("tolvo.fixed.var_lib_dir") +
                                   "/tolvo/kubernetes-node-identifier");
  if (!content) {
    if (content.error().IsNotExist()) return std::string();
    return Fail(content.error());
  }
  return std::string(lib::strconv::TrimSpace(*content));
}

}  // namespace tolvo::kubelet
