// A small Kubernetes REST client: kubeconfig loading, raw requests, Nodes and cluster-scoped
// custom resources and their definitions.
//
// Credentials (CA, client certificate and key, bearer token) are read from the kubeconfig or
// from the files it names and kept in memory only; they reach libcurl as in-memory blobs and
// are never written to temporary files. Nothing here logs, and no error text carries the
// kubeconfig's content, a key or a token.
//
// The server certificate is verified against the kubeconfig's CA (or the system roots when it
// names none); the check is skipped only when the kubeconfig says "insecure-skip-tls-verify".
// Every request has a connect and a total time limit.
//
// Errors: a transport failure is an error without a code; an answer outside 2xx is an error
// carrying the HTTP status (or the code of a returned Status object) as Code(), with the
// Status message as its text (or the generic text the Kubernetes client gives for the code).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::lib::kube {

// Content types of the patch flavours.
inline constexpr const char* kJSONContentType = "application/json";
inline constexpr const char* kStrategicMergePatch = "application/strategic-merge-patch+json";
inline constexpr const char* kMergePatch = "application/merge-patch+json";

// What a client needs to reach and authenticate to an API server.
struct RestConfig {
  std::string host;          // server URL, any path prefix kept, no trailing slash
  std::string ca_pem;        // trusted roots; empty: the system roots
  std::string cert_pem;      // client certificate
  std::string key_pem;       // its private key
  std::string bearer_token;  // sent as "Authorization: Bearer ..." when not empty
  bool insecure = false;     // skip the server certificate check (only when asked for)
  std::string user_agent = "tolvo";
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds timeout{30};  // whole request
};

// Reads a kubeconfig: the current context's cluster ("server", "certificate-authority-data" or
// "certificate-authority", "insecure-skip-tls-verify") and user ("client-certificate-data" or
// "client-certificate", "client-key-data" or "client-key", "token" or "tokenFile"). Relative
// file names are taken from the kubeconfig's directory. Errors name the path, never content.
Result<RestConfig> LoadKubeconfig(const std::string& path);
// The same over the text; base_dir resolves relative file names.
Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& base_dir);

struct Request {
  std::string verb = "GET";
  std::string path;  // below the server URL, starting with "/"
  std::string content_type;
  std::string body;
};

struct Response {
  int status = 0;
  std::string body;
};

// A node as far as this client reads it.
struct Node {
  std::string name;
  std::map<std::string, std::string> labels;
  std::vector<std::string> condition_types;  // in the order of status.conditions
  std::string raw;                           // the JSON as received
};

// The HTTP status (or Status code) an error carries, 0 for none.
int StatusCode(const Error& err);
bool IsNotFound(const Error& err);
bool IsForbidden(const Error& err);

// Escapes one path segment as Go's url.PathEscape does.
std::string PathEscape(std::string_view segment);
// "/api/v1/<resource>[/<name>]" for the core group (""), else
// "/apis/<group>/<version>/<resource>[/<name>]"; the name is escaped.
std::string ResourcePath(std::string_view group, std::string_view version,
                         std::string_view resource, std::string_view name = {});
// The URL without user information and query, for texts.
std::string RedactURL(std::string_view url);

class Client {
 public:
  // Checks the configuration (a host is needed; user information in it is refused) and
  // prepares the TLS material.
  static Result<std::shared_ptr<Client>> New(const RestConfig& config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; an answer outside 2xx becomes a status error (see above).
  Result<Response> Do(const Request& req) const;

  // GET /api/v1/nodes/<name>. A 200 with no object ("null" or empty) gives the error
  // "Node <name> not found" (IsNotExist, no status code).
  Result<Node> GetNode(const std::string& name) const;
  // PATCH /api/v1/nodes/<name>/status as a strategic merge patch.
  Error PatchNodeStatus(const std::string& name, const std::string& patch) const;

  // Cluster-scoped objects of a group, version and resource (custom resources and custom
  // resource definitions alike). Get returns the JSON text.
  Result<std::string> Get(std::string_view group, std::string_view version,
                          std::string_view resource, std::string_view name) const;
  Error Create(std::string_view group, std::string_view version, std::string_view resource,
               const std::string& body) const;
  Error Patch(std::string_view group, std::string_view version, std::string_view resource,
              std::string_view name, const std::string& patch_type, const std::string& body) const;
  Error Delete(std::string_view group, std::string_view version, std::string_view resource,
               std::string_view name) const;

  const RestConfig& Config() const { return config_; }

  struct Impl;

 private:
  Client(RestConfig config, std::unique_ptr<Impl> impl);
  RestConfig config_;
  std::unique_ptr<Impl> impl_;
};

using ClientPtr = std::shared_ptr<Client>;

// The custom resource definitions API.
inline constexpr const char* kCRDGroup = "apiextensions.k8s.io";
inline constexpr const char* kCRDResource = "customresourcedefinitions";

}  // namespace tolvo::lib::kube
