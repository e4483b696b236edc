// The store kept in one container of an Azure storage account: one block blob per store
// object, the object name as the blob name, unchanged.
//
// Construction signs in as a service principal (lib/azure/token.h, the token shared by the
// process until it expires), fetches the account key through Resource Manager's listKeys and
// keeps it in a process-wide cache for one hour (key: tenant, subscription, resource group and
// account joined by "\n"), so that stores opened within the hour make no Resource Manager call.
// Nothing is asked of the blob service at construction; the container must exist.
//
// - ListObjects follows continuation markers to the end: one page would drop exactly the
//   greatest names, and the master election adopts the package whose name sorts greatest.
// - GetObjectIfModified sends the tag as If-None-Match; 304 is not modified, 404 not-exist.
// - PutObject does not keep the given modification time. SHA256hash is always empty; ETag is
//   the service's entity tag without its quotes.
// - LastReplyTime is the Date of the blob client's last reply, of any status (the Active
//   Directory and Resource Manager replies of the construction are not the store's).
//
// Thread-safe: the store holds no mutable state; the client and the key cache are shared and
// thread-safe. The key and the client secret never reach an error text.
#pragma once

#include <string>

#include "common/pkg/object-store/objectstore.h"
#include "lib/azure/arm.h"
#include "lib/azure/blob.h"
#include "lib/clock/clock.h"

namespace tolvo::objectstore {

// Where the store's clients go; tests point them at loopback services.
struct AzureStoreEndpoints {
  std::string active_directory = lib::azure::kActiveDirectoryEndpoint;
  std::string resource_manager = lib::azure::kResourceManagerEndpoint;
  std::string blob;  // empty: the public cloud; else path style (an emulator)
  const lib::clock::Clock* clock = nullptr;  // null: the process-wide clock (key cache, token)
};
// Installs endpoints and empties the key cache (for tests).
void SetAzureStoreEndpoints(AzureStoreEndpoints endpoints);

class AzureSAObjectStore final : public ObjectStore {
 public:
  AzureSAObjectStore(lib::azure::BlobClientPtr client, std::string container)
      : Client(std::move(client)), ContainerName(std::move(container)) {}

  Error Close() override { return {}; }
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // The service's Date of the client's last reply (of any status) and when it came.
  std::optional<ReplyTime> LastReplyTime() const override { return Client->LastReplyDate(); }

  lib::azure::BlobClientPtr Client;
  std::string ContainerName;
};

Result<ObjectStorePtr> NewAzureSAObjectStoreFromAADCredentials(
    const std::string& tenant, const std::string& subscription, const std::string& client_id,
    const std::string& secret, const std::string& resource_group, const std::string& account,
    const std::string& container);

// The account's first key, from the cache or from listKeys ("No Azure SA keys returned" when
// the reply has none or the first has no value).
Result<std::string> getStorageAccountKey(const lib::azure::ArmClient& arm,
                                         const std::string& tenant, const std::string& subscription,
                                         const std::string& resource_group,
                                         const std::string& account);

// The HTTP status a blob-service error carries (0 for a transport failure).
int azureErrorToHTTPStatus(const lib::azure::ApiError& err);
// 404: the not-exist value; anything else: the error itself.
Error azureErrorToNotExist(const lib::azure::ApiError& err);

}  // namespace tolvo::objectstore
