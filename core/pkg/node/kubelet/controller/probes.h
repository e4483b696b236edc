// The local kubelet's health and node name, asked over its own endpoints on 127.0.0.1:
//
//   port   scheme  kind
//   10248  HTTP    health port
//   10255  HTTP    read-only API
//   10250  HTTPS   authenticated API: the client presents <safe>/current/kubelet.crt and .key;
//                  the kubelet's serving certificate is not verified (it is usually the
//                  kubelet's own self-signed one)
//
// IsKubeletAlive probes "/healthz/syncloop" on the three ports in that order; a status of 200
// to 399 is alive. Only when the outcomes were 404, then 404 or no answer, then 404 (a kubelet
// without the sync-loop check) does it try "/healthz" on the same three. Otherwise, and after
// the fall-back, the errors are joined in probe order.
//
// Limits: every request (connect, TLS handshake and answer) has kProbeTimeout; a kubelet that
// accepts a connection and never answers is a failed probe, so one liveness check takes at
// most 6 x kProbeTimeout. Liveness bodies are discarded as they arrive; a node-name body is
// kept up to kNodeNameBodyLimit.
//
// Stateless: the plain client is shared process-wide (thread-safe); an HTTPS client is built,
// with the pair read from disk, for every request, so a replaced pair is used at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::config {
class Config;
}

namespace tolvo::kubelet {

inline constexpr std::chrono::seconds kProbeTimeout{10};
inline constexpr int64_t kNodeNameBodyLimit = 16 << 20;

// Where the probes go (tests point them at loopback servers of their own).
struct KubeletEndpoints {
  std::string host = "127.0.0.1";
  int healthz_port = 10248;
  int read_only_port = 10255;
  int secure_port = 10250;
  std::chrono::milliseconds timeout = kProbeTimeout;
};

// No error when the kubelet is alive.
Error IsKubeletAlive(const config::Config& cfg, const KubeletEndpoints& endpoints = {});

struct NodeNameResult {
  std::string name;
  Error err;
};
// The name under which the kubelet registered the node ("" when neither API port says).
NodeNameResult GetKubeletNodeName(const config::Config& cfg,
                                  const KubeletEndpoints& endpoints = {});

// The node's Kubernetes name: kubelet_name (what the local kubelet answered) when not empty,
// else the content of "tolvo/kubernetes-node-identifier" under "tolvo.fixed.var_lib_dir" with
// white space trimmed (a missing file: empty name, no error; an unreadable one: its error).
Result<std::string> KubernetesNodeName(const config::Config& cfg, const std::string& kubelet_name);

// The plain client (shared) or a new HTTPS client with the kubelet's client pair.
Result<std::shared_ptr<const lib::http::Client>> getKubeletHTTPClient(
    const config::Config& cfg, bool https, std::chrono::milliseconds timeout);

}  // namespace tolvo::kubelet
