/*
 * Serves store calls from one Azure blob container, and builds such a store from service principal
 * credentials. Building goes from the credentials to a token, with the token to the account's key,
 * and with the key to the blob client that the store then uses for every call. The endpoints and a
 * cache of account keys are shared by the whole process under one mutex. SetAzureStoreEndpoints
 * replaces both, which affects stores built later; a finished store keeps the client it was given.
 */
#include "common/pkg/object-store/sa_store.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/pkg/util/cache/llt/llt.h"
#include "lib/azure/token.h"
#include "lib/gofmt/gofmt.h"
#include "lib/url/url.h"

namespace tolvo::objectstore {

namespace azure = lib::azure;
using lib::gofmt::Sprintf;

namespace {

// A key changed at the account can still be handed to new stores while its cache entry lasts.
constexpr std::chrono::hours kKeyLifetime{1};
constexpr const char* kStorageApiVersion = "2017-06-01";

struct StoreState {
  std::mutex mu;
  AzureStoreEndpoints endpoints;
  std::shared_ptr<util::cache::Cache> keys =
      util::cache::llt::NewLLTCacheWithDuration(kKeyLifetime);
};

// Never freed, so the state stays usable while other static objects are destroyed at exit.
StoreState& State() {
  static StoreState* s = new StoreState();
  return *s;
}

// Copies both under one lock, so they belong to the same setting, and callers hold no lock during
// their requests. A cache replaced meanwhile lives on until its last user drops it.
std::pair<AzureStoreEndpoints, std::shared_ptr<util::cache::Cache>> Current() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return {s.endpoints, s.keys};
}

ObjectInfo InfoOf(const azure::BlobProperties& p) {
  ObjectInfo info;
  info.Name = p.name;
  info.Size = p.content_length.value_or(0);
  info.ModTime = p.last_modified.value_or(TimePoint{});
  info.ETag = UnquoteETag(p.etag);
  return info;
}

}  // namespace

void SetAzureStoreEndpoints(AzureStoreEndpoints endpoints) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  // A new cache keeps keys fetched through the former endpoints from being reused. It has to be
  // made before the next line moves `endpoints`, whose clock it reads.
  s.keys = util::cache::llt::NewLLTCacheWithDuration(kKeyLifetime, endpoints.clock);
  s.endpoints = std::move(endpoints);
}

int azureErrorToHTTPStatus(const azure::ApiError& err) { return err.status; }

Error azureErrorToNotExist(const azure::ApiError& err) {
  return azureErrorToHTTPStatus(err) == 404 ? ErrNotExist() : err.err;
}

// Answers from the cache when it can; otherwise asks the management service and keeps the key for
// later calls. No lock spans the request, so two callers that both miss each send one.
Result<std::string> getStorageAccountKey(const azure::ArmClient& arm, const std::string& tenant,
                                         const std::string& subscription,
                                         const std::string& resource_group,
                                         const std::string& account) {
  auto keys = Current().second;
  // The line feeds keep neighbouring parts apart: tenant "a" with subscription "bc" and tenant
  // "ab" with subscription "c" would otherwise share an entry.
  const std::string cache_key =
      tenant + "\n" + subscription + "\n" + resource_group + "\n" + account;
  if (auto kept = keys->GetAs<std::string>(cache_key)) return *kept;
  const std::string path = "/subscriptions/" + lib::url::PathEscape(subscription) +
                           "/resourceGroups/" + lib::url::PathEscape(resource_group) +
                           "/providers/Microsoft.Storage/storageAccounts/" +
                           lib::url::PathEscape(account) + "/listKeys";
  auto resp = arm.Do("POST", path, kStorageApiVersion);
  if (!resp)
    return Fail(Error::New(Sprintf("Error getting Azure SA key list: %v", resp.error().err)));
  // Parsing without exceptions turns malformed JSON into a discarded value. Each type is tested
  // before use, so a reply of another shape leaves `value` empty and ends in the one error below.
  // Only the first key of the list is considered.
  const nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
  std::string value;
  if (!doc.is_discarded() && doc.is_object()) {
    auto list = doc.find("keys");
    if (list != doc.end() && list->is_array() && !list->empty() && list->front().is_object()) {
      auto v = list->front().find("value");
      if (v != list->front().end() && v->is_string()) value = v->get<std::string>();
    }
  }
  // Returning before the Put keeps a failed lookup out of the cache, so the next call asks again.
  if (value.empty()) return Fail(Error::New("No Azure SA keys returned"));
  keys->Put(cache_key, value);
  return value;
}

Result<ObjectStorePtr> NewAzureSAObjectStoreFromAADCredentials(
    const std::string& tenant, const std::string& subscription, const std::string& client_id,
    const std::string& secret, const std::string& resource_group, const std::string& account,
    const std::string& container) {
  // One copy serves the token, the management client and the blob client, so all three use the
  // same endpoints and clock even if SetAzureStoreEndpoints runs meanwhile.
  const AzureStoreEndpoints ep = Current().first;
  auto token = azure::NewServicePrincipalToken(
      {ep.active_directory, tenant, client_id, secret, azure::kResourceManagerResource, ep.clock});
  if (!token) return Fail(Error::New(Sprintf("Error getting oauth token: %v", token.error())));
  const azure::ArmClient arm({ep.resource_manager, *token, ep.clock, nullptr, {}});
  auto key = getStorageAccountKey(arm, tenant, subscription, resource_group, account);
  if (!key) return Fail(Error::New(Sprintf("Error getting Azure SA key: %v", key.error())));
  auto client = azure::BlobClient::New({ep.blob, account, *key, ep.clock});
  if (!client)
    return Fail(Error::New(Sprintf("Error creating Azure SA client: %v", client.error())));
  return ObjectStorePtr(std::make_shared<AzureSAObjectStore>(*client, container));
}

ListResult AzureSAObjectStore::ListObjects(std::string_view prefix) {
  if (Error e = IsValidRelPath(prefix)) return {{}, e};
  // A failure stays a wrapped error even with status 404: a container that is missing is not
  // reported as a missing object.
  auto listed = Client->ListBlobs(ContainerName, prefix);
  if (!listed)
    return {{}, Error::Wrap(listed.error().err, Sprintf("cannot get blobs: %s", prefix))};
  ListResult out;
  for (const auto& b : *listed) out.objects.push_back(InfoOf(b));
  return out;
}

GetResult AzureSAObjectStore::GetObjectIfModified(std::string_view name, std::string_view etag) {
  if (Error e = IsValidRelPath(name)) return {std::nullopt, "", e};
  auto r = Client->GetBlob(ContainerName, name, etag);
  if (!r) {
    // The result without info, content or error means not modified. This test must precede
    // azureErrorToNotExist, which would return the 304 as an error.
    if (azureErrorToHTTPStatus(r.error()) == 304) return {};
    // An error reply is the get's failure; a transfer that failed is the content's.
    if (azureErrorToHTTPStatus(r.error()) == 0) {
      return {std::nullopt, "",
              Error::Wrap(r.error().err, Sprintf("cannot read blob content: %s",
                                                 Client->BlobURL(ContainerName, name)))};
    }
    return {std::nullopt, "", azureErrorToNotExist(r.error())};
  }
  GetResult out;
  out.info = InfoOf(r->properties);
  // The size is taken from the bytes received: a 5-byte body without a content length would get 0
  // from InfoOf, and 5 here. It must be read before the body is moved away.
  out.info->Size = static_cast<int64_t>(r->body.size());
  out.content = std::move(r->body);
  return out;
}

InfoResult AzureSAObjectStore::GetObjectInfo(std::string_view name) {
  if (Error e = IsValidRelPath(name)) return {std::nullopt, e};
  auto r = Client->GetBlobProperties(ContainerName, name);
  if (!r) return {std::nullopt, azureErrorToNotExist(r.error())};
  return {InfoOf(r->properties), {}};
}

// The given modification time is ignored; later reads report the service's own last-modified time.
Error AzureSAObjectStore::PutObject(std::string_view name, std::string content, TimePoint) {
  if (Error e = IsValidObjectName(name)) return e;
  auto r = Client->PutBlockBlob(ContainerName, name, std::move(content));
  if (!r)
    return Error::Wrap(r.error().err,
                       Sprintf("cannot upload blob: %s", Client->BlobURL(ContainerName, name)));
  return {};
}

// No lookup is needed first, since the service itself answers 404 for a missing blob.
Error AzureSAObjectStore::DeleteObject(std::string_view name) {
  if (Error e = IsValidObjectName(name)) return e;
  auto r = Client->DeleteBlob(ContainerName, name);
  return r ? Error() : azureErrorToNotExist(r.error());
}

}  // namespace tolvo::objectstore
