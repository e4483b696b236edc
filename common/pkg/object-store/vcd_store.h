// The store kept as media items of one vCloud Director catalog: the object "data/node/x" is
// the item "<catalog path>/data/data/node/x" (formAbsoluteName), its content the media's file.
//
// - ModTime is the item's creation date (a write replaces the item); SHA256hash and ETag are
//   always empty, so GetObjectIfModified always returns the content.
// - Every operation fetches the catalog afresh; a missing item is the not-exist error.
// - PutObject never loses the object it replaces. The new content is uploaded as the item
//   "<item>.<7 letters>-partial" and made downloadable; only then is the old item renamed
//   "<item>.<7 letters>-replaced", the new one renamed into place and the old one deleted. When
//   a step fails, what was done is undone (the new item deleted, the old one renamed back), so
//   the old object stays readable under its name. Names of that form are left out of listings.
// - Requests and task waits are bounded by the client's limits (common/pkg/vcloud/vcloud.h).
//
// Close ends the session. Not thread-safe: one caller at a time.
#pragma once

#include <memory>
#include <string>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/vcloud/vcloud.h"

namespace tolvo::objectstore {

class VMWareVCDStore final : public ObjectStore {
 public:
  Error Close() override;
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;

  std::string catalogName;
  std::string catalogPath;
  std::unique_ptr<vcloud::VCDClient> vcdClient;
  vcloud::Org org;
  std::string username;
  std::string password;

  // Item name of an object.
  std::string formAbsoluteName(std::string_view name) const;
  std::string storeFolder() const;

 private:
  Result<vcloud::Catalog> findCatalog() const;
  Error deleteItem(vcloud::Catalog& catalog, const std::string& item) const;
};

// The session signed in to the organisation; `options` carry the TLS roots and seams (tests).
Result<ObjectStorePtr> NewVMWareVCDStore(const std::string& api_url, bool insecure,
                                         const std::string& user, const std::string& password,
                                         const std::string& org, const std::string& catalog,
                                         const std::string& path,
                                         vcloud::ClientOptions options = {});

// The not-exist error for "cannot find catalog item: ..."; other errors unchanged.
Error vcdErrorToNotExist(const Error& err);

}  // namespace tolvo::objectstore
