#include "core/pkg/node/secret-provider/secretprovider.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/gcs_store.h"
#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/s3_store.h"
#include "common/pkg/object-store/sa_store.h"
#include "common/pkg/object-store/stores.h"
#include "common/pkg/object-store/vcd_store.h"
#include "common/pkg/object-store/vsphere_store.h"
#include "core/pkg/log/log.h"
#include "core/pkg/utils/aws/awsutil.h"
#include "lib/clock/clock.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::secretprovider {

namespace os = objectstore;
namespace http = lib::http;
using lib::gofmt::Sprintf;

namespace {

const log::Logger& Logger() {
  static const auto logger = log::New("object-store");
  return logger;
}

// The files that a directory store's listing leaves out are logged, each once.
[[maybe_unused]] const bool kSkippedObjectsLogged = [] {
  os::SetSkippedObjectReporter([](const std::string& note) { Logger().Warn(note); });
  return true;
}();

// Outside input in a log line (a request's method and target, a store's text) is quoted, and
// its quoted form beyond this many bytes is cut in the middle, marked with the input's length:
// its start and its end (where an error says what failed) stay, and a line stays under 1 KB.
constexpr size_t kQuotedHead = 160;
constexpr size_t kQuotedTail = 80;

std::string Excerpt(std::string_view text) {
  const std::string q = Sprintf("%q", std::string(text));
  if (q.size() <= kQuotedHead + kQuotedTail + 32) return q;
  return q.substr(0, kQuotedHead) + Sprintf("...[%d bytes]...", static_cast<int64_t>(text.size())) +
         q.substr(q.size() - kQuotedTail);
}

// The failures of one server's requests, each text written once while it repeats (the
// handlers of all its connections report here).
struct FailureLog {
  std::mutex mu;
  log::RepeatedLine line;
  void Report(std::string text) {
    std::lock_guard lk(mu);
    line.Report(Logger(), log::kError, std::move(text));
  }
};

Result<os::ObjectStorePtr> LocalObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  const std::string path = cfg.GetString("secret_provider.dir.path");
  if (path.empty()) {
    return Fail(
        Error::WithStack("secret_provider.dir.path property is not defined in the configuration"));
  }
  return os::ObjectStorePtr(std::make_shared<os::FSLocalStore>(path));
}

Result<os::ObjectStorePtr> TolvoagentObjectStoreFactory(const exe::Context&,
                                                        const config::Config& cfg) {
  auto settings = cfg.GetSecretStoreTolvoAgent();
  if (!settings) return Fail(settings.error());
  int64_t own = -1;
  std::vector<LocalEndpoint> local;
  if (cfg.IsMaster()) {
    own = cfg.GetInt("node_ordinal");
    local.push_back(LocalEndpoint{own, "127.0.0.1", settings->Port, ""});
  }
  auto stores = GetStoresForSeederOrAgent(*settings, local, own);
  if (!stores) return Fail(stores.error());
  return os::ObjectStorePtr(std::make_shared<os::MultiStore>(std::move(*stores), false, -1));
}

// The bucket is not checked here: an empty name fails at the first request.
Result<os::ObjectStorePtr> AwsS3ObjectStoreFactory(const exe::Context&, const config::Config& cfg) {
  auto client = awsutil::GetS3();
  if (!client) return Fail(client.error());
  return os::ObjectStorePtr(
      std::make_shared<os::AWSS3Store>(*client, cfg.GetString("secret_provider.s3.bucket_name")));
}

Result<os::ObjectStorePtr> GoogleStorageObjectStoreFactory(const exe::Context&,
                                                           const config::Config& cfg) {
  const std::string bucket = cfg.GetString("secret_provider.gcs.bucket_name");
  if (bucket.empty()) {
    return Fail(Error::WithStack(
        "secret_provider.gcs.bucket_name property is not defined in the configuration"));
  }
  return os::NewGoogleGCSObjectStore(bucket);
}

// All seven settings are required before any request is made.
Result<os::ObjectStorePtr> AzureStorageObjectStoreFactory(const exe::Context&,
                                                          const config::Config& cfg) {
  std::vector<std::string> v;
  for (const char* key : {"tenant_id", "subscription_id", "client_id", "client_secret",
                          "resource_group", "storage_account", "target"}) {
    v.push_back(cfg.GetString(std::string("secret_provider.sa.") + key));
    if (v.back().empty()) {
      return Fail(
          Error::WithStack("not all of the properties are defined in the configuration: "
                           "secret_provider.sa.tenant_id, "
                           "secret_provider.sa.subscription_id, secret_provider.sa.client_id, "
                           "secret_provider.sa.client_secret, "
                           "secret_provider.sa.resource_group, secret_provider.sa.storage_account, "
                           "secret_provider.sa.target"));
    }
  }
  return os::NewAzureSAObjectStoreFromAADCredentials(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
}

Result<os::ObjectStorePtr> VcdCatalogObjectStoreFactory(const exe::Context&,
                                                        const config::Config& cfg) {
  const std::string url = cfg.GetString("secret_provider.vcd.api_url");
  const std::string org = cfg.GetString("secret_provider.vcd.org");
  const std::string catalog = cfg.GetString("secret_provider.vcd.catalog_name");
  if (url.empty() || org.empty() || catalog.empty()) {
    return Fail(Error::WithStack(
        "not all of the properties are defined in the configuration: secret_provider.vcd.api_url, "
        "secret_provider.vcd.api_url.org, secret_provider.vcd.catalog_name"));
  }
  return os::NewVMWareVCDStore(url, cfg.GetBool("secret_provider.vcd.insecure"),
                               cfg.GetString("secret_provider.vcd.username"),
                               cfg.GetString("secret_provider.vcd.password"), org, catalog,
                               cfg.GetString("secret_provider.vcd.catalog_path"));
}

// The URL, the datacenter and the datastore are required; the message names the settings as
// operators know them.
Result<os::ObjectStorePtr> VsphereStorageObjectStoreFactory(const exe::Context&,
                                                            const config::Config& cfg) {
  const std::string url = cfg.GetString("secret_provider.vsphere.api_url");
  const std::string dc = cfg.GetString("secret_provider.vsphere.datacenter");
  const std::string ds = cfg.GetString("secret_provider.vsphere.datastore");
  if (url.empty() || dc.empty() || ds.empty()) {
    return Fail(Error::WithStack(
        "not all of the properties are defined in the configuration: "
        "secret_provider.vsphere.api_url, "
        "secret_provider.vsphere.datastore, secret_provider.vsphere.datastore_path"));
  }
  return os::NewVMWareVSphereStore(url, cfg.GetBool("secret_provider.vsphere.insecure"),
                                   cfg.GetString("secret_provider.vsphere.username"),
                                   cfg.GetString("secret_provider.vsphere.password"), dc, ds,
                                   cfg.GetString("secret_provider.vsphere.datastore_path"));
}

struct Table {
  std::mutex mu;
  std::map<std::string, ObjectStoreFactory> factories{
      {"dir", LocalObjectStoreFactory},
      {"tolvoagent", TolvoagentObjectStoreFactory},
      {"s3", AwsS3ObjectStoreFactory},
      {"gcs", GoogleStorageObjectStoreFactory},
      {"sa", AzureStorageObjectStoreFactory},
      {"vcd", VcdCatalogObjectStoreFactory},
      {"vsphere", VsphereStorageObjectStoreFactory},
  };
};

Table& Factories() {
  static Table t;
  return t;
}

}  // namespace

Result<http::ClientPtr> AgentStoreHTTPClient(const std::string& tls_certs) {
  if (auto pool = http::CertPool::FromPEM(tls_certs); pool && pool->Size() > 0) {
    return http::HTTPClientWithRootCAs(*pool);
  }
  http::ClientOptions opts;
  opts.tls.verify = http::Verify::kFull;
  opts.connect_timeout = std::chrono::seconds(30);
  return std::make_shared<http::Client>(opts);
}

void RegisterObjectStoreFactory(const std::string& type, ObjectStoreFactory factory) {
  auto& t = Factories();
  std::lock_guard lock(t.mu);
  t.factories[type] = std::move(factory);
}

bool HasObjectStoreFactory(const std::string& type) {
  auto& t = Factories();
  std::lock_guard lock(t.mu);
  return t.factories.count(type) > 0;
}

Result<os::ObjectStorePtr> GetObjectStore(const exe::Context& runner, const config::Config& cfg) {
  const std::string type = cfg.GetString("secret_provider.type");
  ObjectStoreFactory factory;
  {
    auto& t = Factories();
    std::lock_guard lock(t.mu);
    if (auto it = t.factories.find(type); it != t.factories.end()) factory = it->second;
  }
  if (!factory) {
    Error err =
        Error::New(Sprintf("Unrecognized type '%s' is specified for secret_provider.type", type));
    Logger().Error(err);
    return Fail(err);
  }
  Logger().Debugf("Found secret provider of type %s", type);
  return factory(runner, cfg);
}

Result<std::vector<os::ObjectStorePtr>> GetStoresForSeederOrAgent(
    const config::TolvoAgentSecretStoreConfig& settings, const std::vector<LocalEndpoint>& local,
    int64_t own_ordinal, std::optional<std::chrono::milliseconds> request_timeout) {
  std::map<std::string, std::vector<LocalEndpoint>> groups;  // byte order of the group names
  for (const auto& [key, ep] : settings.Endpoints) {         // std::map: keys in byte order
    const std::string priority = ep.Priority.empty() ? "default" : ep.Priority;
    const bool own = own_ordinal >= 0 && own_ordinal == ep.Ordinal;
    groups[(own ? "o:" : "z:") + priority].push_back(
        LocalEndpoint{ep.Ordinal, ep.StaticAddress, ep.Port, priority});
  }
  for (const auto& ep : local) groups["a:" + ep.Priority].push_back(ep);
  std::vector<LocalEndpoint> ordered;
  for (auto& [name, members] : groups) {
    if (members.size() >= 2) {
      const auto perm = lib::clock::DefaultRng().Perm(static_cast<int>(members.size()));
      for (int i : perm) ordered.push_back(members[static_cast<size_t>(i)]);
    } else {
      ordered.insert(ordered.end(), members.begin(), members.end());
    }
  }
  if (ordered.empty()) {
    return Fail(
        Error::WithStack("No tolvo agent secret store endpoints defined in the configuration"));
  }
  std::vector<os::ObjectStorePtr> stores;
  for (const auto& ep : ordered) {
    auto client = AgentStoreHTTPClient(settings.TLSCerts);
    if (!client) return Fail(client.error());
    const int64_t port = ep.Port >= 1 ? ep.Port : settings.Port;
    const std::string url =
        "https://" + lib::url::JoinURLHostPort(ep.StaticAddress, port) + "/secret-store";
    stores.push_back(std::make_shared<os::RemoteStoreClient>(
        url, os::AccessKey{settings.AccessKeyID, settings.SecretAccessKey, ""}, *client,
        request_timeout));
  }
  return stores;
}

Result<AgentStoreServer> InitServerWithConfigAndLocalStore(const config::Config& cfg,
                                                           os::ObjectStorePtr local_store) {
  if (!cfg.IsMaster() || cfg.GetString("secret_provider.type") != "tolvoagent") {
    return Fail(Error::New("Agent store can only be started on a master"));
  }
  auto settings = cfg.GetSecretStoreTolvoAgent();
  if (!settings) return Fail(settings.error());
  if (settings->TLSCerts.empty() || settings->TLSKey.empty()) {
    return Fail(Error::New("Tolvo agent storage TLS/HTTPS certs and/or keys are not defined"));
  }
  // Keys in the order of their names, so that the first of two keys with one identifier is
  // always the same.
  std::vector<os::AccessKey> keys;
  bool has_master = false, has_node = false;
  for (const auto& [name, k] : settings->AccessKeys) {
    if (k.AccessKeyID.empty() || k.SecretAccessKey.empty()) continue;
    if (k.Role != "master" && k.Role != "node" && k.Role != "client") continue;
    has_master = has_master || k.Role == "master";
    has_node = has_node || k.Role == "node";
    keys.push_back(os::AccessKey{k.AccessKeyID, k.SecretAccessKey, k.Role});
  }
  if (keys.empty())
    return Fail(Error::New("Tolvo agent storage access/secret keys are not defined"));
  if (!has_master || !has_node) {
    return Fail(
        Error::New("Tolvo agent storage configuration includes no valid access/secret key pairs "
                   "with master and/or node role"));
  }
  os::ObjectStorePtr store = std::move(local_store);
  if (!store) {
    if (settings->LocalStoragePath.empty()) {
      return Fail(Error::New("Tolvo agent storage local_storage_path is not defined"));
    }
    store = std::make_shared<os::FSLocalStore>(settings->LocalStoragePath);
  }
  auto handler = std::make_shared<os::RemoteStoreHandler>(std::move(keys), std::move(store));

  http::ServerOptions opts;
  opts.bind_address = settings->BindAddress;
  opts.port = static_cast<int>(settings->Port);
  opts.cert_chain_pem = settings->TLSCerts;
  opts.key_pem = settings->TLSKey;

  // The request as the handler reads it: views into the server's request, nothing copied.
  auto view_of = [](const http::ServerRequest& req) {
    return os::RequestView(req.method, req.target, req.headers.Fields());
  };
  // Replies of 500 and above say what failed, not how: the store's own text may name the
  // server's paths, so it goes to the log instead.
  auto failures = std::make_shared<FailureLog>();
  auto respond = [failures](const http::ServerRequest& req, os::HandlerResponse& r,
                            http::ServerResponse& res) {
    res.status = r.status;
    // The handler's fields are one per name (HandlerResponse::SetHeader replaces) and the reply
    // has none yet: each is appended, not looked for.
    res.headers.Reserve(r.headers.size());
    for (auto& [n, v] : r.headers) {
      if (http::EqualFold(n, "Content-Type")) {
        res.content_type = std::move(v);
      } else {
        res.headers.Add(std::move(n), std::move(v));
      }
    }
    res.body = std::move(r.body);
    res.shared_body = std::move(r.shared_body);
    if (r.status >= 500) {
      std::string_view detail = res.body;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.remove_suffix(1);
      failures->Report("agent store: " + Excerpt(req.method) + " " + Excerpt(req.target) +
                       " failed: " + Excerpt(detail));
      res.body = "The local store failed to serve the request\n";
    }
  };
  // Every request is authenticated from its head before any body byte is read, and everything
  // that the head decides is answered there: every method but PUT (none of them takes a body:
  // one that is sent is not read), and a PUT that the caller's role may not make or whose name
  // the store cannot hold. Only a PUT that may go on has its body read, counted against its
  // key's share of the bodies in flight; the role found travels to the handler in the
  // request's note. The signed payload digest binds the body, which is checked against it once
  // read.
  opts.max_payload_bytes = kMaxRequestBodyBytes;
  // The admission figures, when the settings give them (above 0).
  for (auto [key, field] :
       {std::pair{kMaxConnectionsKey, &opts.max_connections},
        std::pair{kMaxConnectionsPerClientKey, &opts.max_connections_per_client},
        std::pair{kMaxProvisionalConnectionsKey, &opts.max_provisional_connections},
        std::pair{kMaxRepliesInFlightPerKeyKey, &opts.max_requests_in_flight_per_key}}) {
    if (const int64_t v = cfg.GetInt(key); v > 0) *field = static_cast<size_t>(v);
  }
  opts.max_bodies_in_flight_bytes_per_key = kMaxRequestBodiesPerKeyBytes;
  // What a flood of connections leaves in the allocator goes back once they have all ended.
  opts.trim_memory_when_idle = true;
  opts.error_log = [failures](std::string_view what) {
    failures->Report("agent store: " + Excerpt(what));
  };
  // The head check over the request as signing reads it; true when it answered.
  auto check_head = [handler, respond](const os::RequestView& sreq, http::ServerRequest& req,
                                       http::ServerResponse& res) {
    os::HandlerResponse r;
    auto key = handler->AuthenticateKey(sreq);
    if (!key) {
      // The 401 and nothing more: the connection ends after it.
      req.standing = http::ServerRequest::Standing::kRejected;
      r.Error(401, key.error().Text());
      respond(req, r, res);
      return true;
    }
    // Masters are always served; every other key holds a few replies at a time.
    req.standing = (*key)->Role == "master" ? http::ServerRequest::Standing::kTrusted
                                            : http::ServerRequest::Standing::kKnown;
    req.budget_key = (*key)->AccessKeyID;
    if (handler->ServeFromHead((*key)->Role, sreq, r)) {
      respond(req, r, res);
      return true;
    }
    req.head_note = (*key)->Role;
    return false;
  };
  http::HeadCheck head_check = [check_head, view_of](http::ServerRequest& req,
                                                     http::ServerResponse& res) {
    return check_head(view_of(req), req, res);
  };
  http::Handler serve = [handler, view_of, respond](const http::ServerRequest& req,
                                                    http::ServerResponse& res) {
    os::HandlerResponse r;
    handler->Serve(req.head_note, view_of(req), req.body, r);
    respond(req, r, res);
  };
  // A read that the store answers from memory is served whole on the I/O thread: checking the
  // signature is computation alone. Everything else waits for the pool. One view of the request
  // (its target parsed once) serves the choice, the check and the answer.
  http::InlineHandler answer_inline = [handler, check_head, respond, view_of](
                                          http::ServerRequest& req, http::ServerResponse& res) {
    const os::RequestView sreq = view_of(req);
    if (!handler->ServesFromMemory(sreq)) return false;
    if (!check_head(sreq, req, res)) {
      os::HandlerResponse r;
      handler->Serve(req.head_note, sreq, req.body, r);
      respond(req, r, res);
    }
    return true;
  };
  auto server = http::Server::Listen(opts, serve, head_check, answer_inline);
  if (!server) return Fail(server.error());
  return AgentStoreServer{std::move(*server), std::move(handler)};
}

}  // namespace tolvo::secretprovider
