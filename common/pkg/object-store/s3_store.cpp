/*
 * Turns each store call into a request to one bucket, and the reply into the store's result types.
 * The name is checked first, so a refused name costs no request: IsValidObjectName guards writes
 * and deletes, IsValidRelPath reads and listings. Errors of reads and deletes pass through
 * AwsErrorToNotExist; those of listings and puts do not.
 */
#include "common/pkg/object-store/s3_store.h"

#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

using lib::gofmt::Sprintf;

namespace {

// A reply without a length or time gives 0 or TimePoint{} here, where ListObjects fails instead.
ObjectInfo InfoOf(std::string_view name, const lib::aws::S3ObjectReply& r) {
  ObjectInfo info;
  info.Name = std::string(name);
  info.Size = r.content_length.value_or(0);
  info.ModTime = r.last_modified.value_or(TimePoint{});
  info.ETag = UnquoteETag(r.etag);
  return info;
}

}  // namespace

// The status is tested beside the code because S3's reply to a HEAD has no body to carry a code.
Error AwsErrorToNotExist(const lib::aws::ApiError& err) {
  if (err.code == "NoSuchKey" || err.status == 404) return ErrNotExist();
  return err.err;
}

ListResult AWSS3Store::ListObjects(std::string_view prefix) {
  if (Error e = IsValidRelPath(prefix)) return {{}, e};
  auto listed = Client->ListObjectsV2(Bucket, prefix);
  if (!listed) {
    return {{},
            Error::New(Sprintf("Failed to list objects in an S3 bucket s3://%s/%s, %v", Bucket,
                               prefix, listed.error().err))};
  }
  ListResult out;
  for (const auto& o : *listed) {
    if (o.key.empty()) continue;
    // One incomplete entry fails the whole listing, and the objects gathered before it are
    // dropped.
    if (!o.last_modified || !o.size) {
      return {{},
              Error::New(Sprintf(
                  "Object %q in AWS S3 store is missing LastModified or Size property", o.key))};
    }
    out.objects.push_back(ObjectInfo{o.key, *o.size, *o.last_modified, "", UnquoteETag(o.etag)});
  }
  return out;
}

GetResult AWSS3Store::GetObjectIfModified(std::string_view name, std::string_view etag) {
  if (Error e = IsValidRelPath(name)) return {std::nullopt, "", e};
  auto r = Client->GetObject(Bucket, name, etag);
  if (!r) {
    if (!etag.empty() && r.error().code == "NotModified") return {};
    return {std::nullopt, "", AwsErrorToNotExist(r.error())};
  }
  GetResult out;
  out.info = InfoOf(name, *r);
  out.content = std::move(r->body);
  return out;
}

InfoResult AWSS3Store::GetObjectInfo(std::string_view name) {
  if (Error e = IsValidRelPath(name)) return {std::nullopt, e};
  auto r = Client->HeadObject(Bucket, name);
  if (!r) return {std::nullopt, AwsErrorToNotExist(r.error())};
  return {InfoOf(name, *r), {}};
}

Error AWSS3Store::PutObject(std::string_view name, std::string content, TimePoint) {
  if (Error e = IsValidObjectName(name)) return e;
  auto r = Client->PutObject(Bucket, name, content);
  return r ? Error() : r.error().err;
}

Error AWSS3Store::DeleteObject(std::string_view name) {
  if (Error e = IsValidObjectName(name)) return e;
  // S3 answers the delete of a missing key with success, so only this HEAD can tell. An object
  // removed between the two requests still counts as deleted.
  if (auto info = GetObjectInfo(name); info.err) return info.err;
  auto r = Client->DeleteObject(Bucket, name);
  return r ? Error() : AwsErrorToNotExist(r.error());
}

}  // namespace tolvo::objectstore
