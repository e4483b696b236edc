// The store kept in one Amazon S3 bucket: one S3 object per store object, the object name as
// its key, unchanged.
//
// - ListObjects follows continuation tokens to the end: a single page would drop exactly the
//   greatest names, and the master election adopts the package whose name sorts greatest.
// - GetObjectIfModified sends the tag as If-None-Match, quoted as S3 expects; "NotModified" is
//   the contract's not-modified result.
// - PutObject does not keep the given modification time: S3's time of the write is the
//   object's time. SHA256hash is always empty; ETag is S3's entity tag without its quotes.
// - DeleteObject asks HEAD first, so a missing object is the not-exist error.
// - A missing key ("NoSuchKey", or status 404) is the contract's not-exist error.
// - LastReplyTime is the Date of the client's last reply, of any status: S3 refuses a request
//   signed 15 minutes or more away from its clock (RequestTimeTooSkewed), and that refusal
//   still shows the service's clock.
//
// Thread-safe: the store holds no mutable state and the client is shared and thread-safe.
// Limits and time-outs are the client's (lib/aws/s3.h).
#pragma once

#include <string>

#include "common/pkg/object-store/objectstore.h"
#include "lib/aws/s3.h"

namespace tolvo::objectstore {

class AWSS3Store final : public ObjectStore {
 public:
  AWSS3Store(lib::aws::S3ClientPtr client, std::string bucket)
      : Client(std::move(client)), Bucket(std::move(bucket)) {}

  Error Close() override { return {}; }
  Error DeleteObject(std::string_view name) override;
  GetResult GetObjectIfModified(std::string_view name, std::string_view etag) override;
  InfoResult GetObjectInfo(std::string_view name) override;
  ListResult ListObjects(std::string_view prefix) override;
  Error PutObject(std::string_view name, std::string content, TimePoint mod_time) override;
  // The service's Date of the client's last reply (of any status) and when it came.
  std::optional<ReplyTime> LastReplyTime() const override { return Client->LastReplyDate(); }

  lib::aws::S3ClientPtr Client;
  std::string Bucket;
};

// NoSuchKey or a 404 status: the not-exist value; anything else: the error itself.
Error AwsErrorToNotExist(const lib::aws::ApiError& err);

}  // namespace tolvo::objectstore
