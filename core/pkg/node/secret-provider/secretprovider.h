// Opening the configured secret store, and the set-up of the agent-run secret store server.
//
// A process-wide table maps each "secret_provider.type" to a factory; GetObjectStore looks the
// configured type up and builds a fresh store (the caller closes it). The "dir" and
// "tolvoagent" factories live here, and "s3" (the bucket "secret_provider.s3.bucket_name" over the
// shared client of awsutil::GetS3); other modules enter theirs with RegisterObjectStoreFactory
// at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/object-store/remote_handler.h"
#include "core/pkg/config/config.h"
#include "core/pkg/exe/exe.h"
#include "lib/http/http.h"

namespace tolvo::secretprovider {

using ObjectStoreFactory = std::function<Result<objectstore::ObjectStorePtr>(
    const exe::Context& runner, const config::Config& cfg)>;

// Enters (or replaces) the factory of a store type. Called at start-up only.
void RegisterObjectStoreFactory(const std::string& type, ObjectStoreFactory factory);
bool HasObjectStoreFactory(const std::string& type);

// A new store for the configured "secret_provider.type", or an error.
Result<objectstore::ObjectStorePtr> GetObjectStore(const exe::Context& runner,
                                                   const config::Config& cfg);

// An endpoint of the agent-run store as the store list is built from.
struct LocalEndpoint {
  int64_t Ordinal = -1;
  std::string StaticAddress;
  int64_t Port = 0;
  std::string Priority;
};

// The ordered stores of the "tolvoagent" type: the local endpoints first, then the configured
// endpoints of the own ordinal, then the others, each class by priority; equal priorities in
// random order (drawn from the process-wide random source). A request time limit, when given,
// bounds every request of the clients.
Result<std::vector<objectstore::ObjectStorePtr>> GetStoresForSeederOrAgent(
    const config::TolvoAgentSecretStoreConfig& settings, const std::vector<LocalEndpoint>& local,
    int64_t own_ordinal, std::optional<std::chrono::milliseconds> request_timeout = std::nullopt);

// The HTTP client for agent stores: with the configured roots ("tls_certs") the chain must lead
// to them and names are not compared (peers are reached by address and share one
// certificate); without any, the system roots apply and the name must match the address too.
Result<lib::http::ClientPtr> AgentStoreHTTPClient(const std::string& tls_certs);

// The largest request body the agent store server reads; objects of the store are secret
// packages, discovery records, status documents and manifests.
inline constexpr size_t kMaxRequestBodyBytes = 16u << 20;
// The most of the request bodies in flight that the uploads of one access key hold at once:
// half of the server's default (lib::http::ServerOptions::max_bodies_in_flight_bytes).
inline constexpr size_t kMaxRequestBodiesPerKeyBytes = 128u << 20;

// Settings of the agent store server's admission (lib::http::ServerOptions'
// max_connections, max_connections_per_client, max_provisional_connections and
// max_requests_in_flight_per_key, which the setting "max_replies_in_flight_per_key" gives);
// unset or 0: the server's defaults.
inline constexpr std::string_view kMaxConnectionsKey = "secret_provider.tolvoagent.max_connections";
inline constexpr std::string_view kMaxConnectionsPerClientKey =
    "secret_provider.tolvoagent.max_connections_per_client";
inline constexpr std::string_view kMaxProvisionalConnectionsKey =
    "secret_provider.tolvoagent.max_provisional_connections";
inline constexpr std::string_view kMaxRepliesInFlightPerKeyKey =
    "secret_provider.tolvoagent.max_replies_in_flight_per_key";

// The agent store server of a master: bound, not started. The handler authenticates each
// request from its head before any body is read, and tells the server who the client is: a
// master key is trusted (always served), a node or client key has at most
// max_requests_in_flight_per_key requests in flight at once (the next waits), and an unsigned or
// badly signed request gets its 401 and its connection is closed.
struct AgentStoreServer {
  lib::http::ServerPtr server;
  std::shared_ptr<objectstore::RemoteStoreHandler> handler;
};
Result<AgentStoreServer> InitServerWithConfigAndLocalStore(const config::Config& cfg,
                                                           objectstore::ObjectStorePtr local_store);

}  // namespace tolvo::secretprovider
