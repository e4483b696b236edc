// The store kept in one Google Cloud Storage bucket: one storage object per store object, the
// object name as its name, unchanged. The bucket must exist; it is never created.
//
// - ListObjects follows page tokens to the end (lib/gcp bounds the pages).
// - ETag is the object's MD5 digest in lower-case hex (empty without one); GetObjectIfModified
//   decides "not modified" itself from the metadata, so an unchanged object is not downloaded.
// - PutObject does not keep the given modification time: the service's update time is the
//   object's time. SHA256hash is always empty.
// - GetObjectIfModified reads the content at the generation its metadata read named, so size,
//   time and ETag always describe the bytes returned; an object replaced between the two reads
//   (the generation is gone: 404) has its metadata read again, at most kMaxMetadataReads times
//   in all; still replaced, or gone for another reason, it gives "cannot read blob %q, %v".
// - A missing object (404) is the contract's not-exist error for the metadata read and delete.
// - PutObject goes through the client's writer: a failure while writing (the chunks of a large
//   object before its last) is "cannot write blob %q: %v"; a failure of the request that
//   completes the object (the whole of a small one) is "cannot close blob after writing: %s"
//   with the name alone.
//
// - LastReplyTime is the Date of the client's last reply, of any status (lib/gcp).
//
// Thread-safe: the store holds no mutable state and the client is thread-safe. Every request
// has the client's time limits (lib/gcp/gcp.h).
#pragma once

#include <string>

#include "common/pkg/object-store/objectstore.h"
#include "lib/gcp/gcp.h"

namespace tolvo::objectstore {

// Metadata reads of one GetObjectIfModified (the first, and one after a replacement).
inline constexpr int kMaxMetadataReads = 2;

class GoogleGCSStore final : public ObjectStore {
 public:
  GoogleGCSStore(lib::gcp::StorageClientPtr client, std::string bucket)
      : Client(std::move(client)), Bucket(std::move(bucket)) {}

  Error Close() override { return {}; }
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // The service's Date of the client's last reply (of any status) and when it came.
  std::optional<ReplyTime> LastReplyTime() const override { return Client->LastReplyDate(); }

  lib::gcp::StorageClientPtr Client;
  std::string Bucket;
};

// A store over the default credentials (scope devstorage.full_control); nothing is requested
// before the first operation. Failure: "cannot create Google storage API wrapper: %v".
// The clock of the credentials is the store's too (the time a reply came, LastReplyTime).
struct GCSOptions {
  std::string endpoint = lib::gcp::kDefaultStorageEndpoint;
  lib::gcp::CredentialOptions credentials;
};
Result<ObjectStorePtr> NewGoogleGCSObjectStore(const std::string& bucket, GCSOptions options = {});

// The object's info: name, size, update time, hex of the MD5 digest, no SHA-256.
ObjectInfo attrToObjectInfo(const lib::gcp::StorageObject& attrs);
// A 404 reply: the not-exist value; anything else: the error itself.
Error gcsErrorToNotExist(const Error& err);

}  // namespace tolvo::objectstore
