/*
 * Maps the object store operations onto Google Cloud Storage client calls. Each operation here
 * first checks the name or prefix locally, so a refused one costs no request, then calls the
 * client with the store's bucket and turns the reply into the store's own types. Metadata goes
 * through one conversion, so listings, info reads and content reads derive an object's ETag in the
 * same way.
 */
#include "common/pkg/object-store/gcs_store.h"

#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

using lib::gofmt::Sprintf;

ObjectInfo attrToObjectInfo(const lib::gcp::StorageObject& attrs) {
  ObjectInfo info;
  info.Name = attrs.name;
  info.Size = attrs.size;
  info.ModTime = attrs.updated;
  // The digest arrives as Base64 and must decode to exactly 16 bytes, which gives 32 hex digits;
  // otherwise ETag stays empty and no caller's etag can match it.
  if (auto md5 = lib::gcp::Base64Decode(attrs.md5_hash); md5 && md5->size() == 16) {
    static const char* kHex = "0123456789abcdef";
    // Unsigned bytes keep both indexes within 0 to 15: 0xAF gives "a", then "f".
    for (unsigned char c : *md5) {
      info.ETag += kHex[c >> 4];
      info.ETag += kHex[c & 15];
    }
  }
  return info;
}

Error gcsErrorToNotExist(const Error& err) {
  if (err.IsHere(lib::errors::kNotExist)) return ErrNotExist();
  return err;
}

Result<ObjectStorePtr> NewGoogleGCSObjectStore(const std::string& bucket, GCSOptions options) {
  auto tokens = lib::gcp::DefaultTokenSource({lib::gcp::kScopeStorageFullControl},
                                             std::move(options.credentials));
  if (!tokens)
    return Fail(
        Error::New(Sprintf("cannot create Google storage API wrapper: %v", tokens.error())));
  auto client = std::make_shared<lib::gcp::StorageClient>(
      lib::gcp::StorageOptions{options.endpoint, *tokens, options.credentials.clock});
  return ObjectStorePtr(std::make_shared<GoogleGCSStore>(std::move(client), bucket));
}

ListResult GoogleGCSStore::ListObjects(std::string_view prefix) {
  if (Error e = IsValidRelPath(prefix)) return {{}, e};
  auto listed = Client->List(Bucket, std::string(prefix));
  if (!listed)
    return {{}, Error::New(Sprintf("cannot get list of blobs in %s: %v", prefix, listed.error()))};
  ListResult out;
  for (const auto& o : *listed) out.objects.push_back(attrToObjectInfo(o));
  return out;
}

GetResult GoogleGCSStore::GetObjectIfModified(std::string_view name, std::string_view etag) {
  if (Error e = IsValidRelPath(name)) return {std::nullopt, "", e};
  // The content is read at the generation the metadata named, so that size, time and ETag
  // describe the bytes returned. An object replaced (or deleted) between the two reads has
  // lost that generation: its metadata is read once more.
  for (int attempt = 0;; ++attempt) {
    auto attrs = Client->Get(Bucket, std::string(name));
    if (!attrs) return {std::nullopt, "", gcsErrorToNotExist(attrs.error())};
    ObjectInfo info = attrToObjectInfo(*attrs);
    // Without the emptiness test, a plain GetObject of an object that has no digest would compare
    // two empty tags and be answered as not modified.
    if (!etag.empty() && etag == info.ETag) return {};
    auto content = Client->Read(Bucket, std::string(name), attrs->generation);
    if (content) return {std::move(info), std::move(*content), {}};
    // Attempt 0 may go round again; on attempt 1 the test 1 + 1 >= 2 ends the loop with the read
    // error. If the object was deleted instead, the second metadata read returns the not-exist
    // error.
    const bool replaced = attrs->generation > 0 && content.error().IsHere(lib::errors::kNotExist);
    if (!replaced || attempt + 1 >= kMaxMetadataReads) {
      // An error reply is the reader's failure to open; a transfer that failed, its content's.
      const char* what = lib::gcp::ReplyStatus(content.error()) != 0 ? "cannot read blob %q, %v"
                                                                     : "cannot read blob %q: %v";
      return {std::nullopt, "", Error::New(Sprintf(what, name, content.error()))};
    }
  }
}

InfoResult GoogleGCSStore::GetObjectInfo(std::string_view name) {
  if (Error e = IsValidRelPath(name)) return {std::nullopt, e};
  auto attrs = Client->Get(Bucket, std::string(name));
  if (!attrs) return {std::nullopt, gcsErrorToNotExist(attrs.error())};
  return {attrToObjectInfo(*attrs), {}};
}

Error GoogleGCSStore::PutObject(std::string_view name, std::string content, TimePoint) {
  // Stricter than the check for reads, which lets an empty name or one like "dir/" through.
  if (Error e = IsValidObjectName(name)) return e;
  auto writer = Client->NewWriter(Bucket, std::string(name));
  if (Error err = writer.Write(std::move(content)))
    return Error::New(Sprintf("cannot write blob %q: %v", name, err));
  // The cause stays out of the text, as the writer's close reports it.
  if (auto closed = writer.Close(); !closed)
    return Error::New(Sprintf("cannot close blob after writing: %s", name));
  return {};
}

Error GoogleGCSStore::DeleteObject(std::string_view name) {
  if (Error e = IsValidObjectName(name)) return e;
  return gcsErrorToNotExist(Client->Delete(Bucket, std::string(name)));
}

}  // namespace tolvo::objectstore
