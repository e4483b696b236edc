// The secret store contract: a flat store of named byte objects shared by the masters and
// workers of a cluster, and the helpers every backend and wrapper uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::objectstore {

using TimePoint = std::chrono::system_clock::time_point;

// The description of one stored object.
struct ObjectInfo {
  std::string Name;        // the full object name
  int64_t Size = 0;        // content length in bytes
  TimePoint ModTime{};     // the backend's modification time
  std::string SHA256hash;  // lower-case hex SHA-256 of the content, or empty
  std::string ETag;        // opaque version tag, or empty

  friend bool operator==(const ObjectInfo&, const ObjectInfo&) = default;
};

// Result of GetObject / GetObjectIfModified. "Not modified" is no info, no content, no error.
struct GetResult {
  std::optional<ObjectInfo> info;
  std::string content;
  Error err;
};

// Result of GetObjectShared: the description and the content are shared with the store and never
// change.
struct SharedGetResult {
  std::shared_ptr<const ObjectInfo> info;
  std::shared_ptr<const std::string> content;
  Error err;
};

// What a remote store's server said of its own clock with its last reply (its "Date"), and this
// process's clock when the reply came: how far the two clocks are apart, to within the time the
// request took and the second the Date is written in. The HTTP clients of the remote stores
// keep it (lib::http::LastReplyDate).
using ReplyTime = lib::http::ReplyDate;

struct InfoResult {
  std::optional<ObjectInfo> info;
  Error err;
};

struct ListResult {
  std::vector<ObjectInfo> objects;
  Error err;
};

// One object of a batched put.
struct PutRequest {
  std::string name;
  std::string content;
  TimePoint mod_time{};
};

// The seven operations every backend and wrapper offers. Names are relative, slash-separated
// paths checked by IsValidRelPath. Returned content belongs to the caller.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual Error Close() = 0;
  virtual Error DeleteObject(std::string_view name) = 0;
  // Exactly GetObjectIfModified with an empty etag.
  GetResult GetObject(std::string_view name) { return GetObjectIfModified(name, {}); }
  virtual GetResult GetObjectIfModified(std::string_view name, std::string_view etag) = 0;
  virtual InfoResult GetObjectInfo(std::string_view name) = 0;
  virtual ListResult ListObjects(std::string_view prefix) = 0;
  virtual Error PutObject(std::string_view name, std::string content, TimePoint mod_time) = 0;
  // Puts several objects, each as PutObject would; one error per request, in order. By default
  // one PutObject after another; a store may make them durable together.
  virtual std::vector<Error> PutObjects(std::vector<PutRequest> puts);

  // None when the store can hold an object of this name, else the refusal a put of it gets.
  // Synchronisation leaves the names its own store does not admit alone.
  // By default: IsValidObjectName.
  virtual Error Admits(std::string_view name) const;

  // True when a read of the object (GetObject, GetObjectInfo) would be answered from memory at
  // this moment, with no file or network I/O, so that a server may run it where nothing may
  // block. A hint: it may turn false before the read, which then does its I/O as usual. By
  // default: false.
  virtual bool ReadsFromMemory(std::string_view name) const;

  // GetObject without a copy of the content, for readers that hold it for long (a server
  // sending it to a slow client): stores that keep content in memory hand out their own
  // immutable buffer, and the memory store its description too. By default GetObject, its
  // description and content moved into buffers of their own.
  virtual SharedGetResult GetObjectShared(std::string_view name);

  // The server's time of the store's last reply, any reply (an error status too), where the
  // store is reached over the network and the reply carried a Date it could read; none for
  // stores on this node and before the first reply. By default: none.
  virtual std::optional<ReplyTime> LastReplyTime() const;
};

using ObjectStorePtr = std::shared_ptr<ObjectStore>;

// Checks an object name or listing prefix: empty is valid; absolute paths, dot segments,
// parent references, doubled slashes and names that are not in clean form are refused with the
// store's "Path error: ..." messages. Names holding NUL or other control bytes are refused too:
// they would reach file paths and URLs truncated or altered.
Error IsValidRelPath(std::string_view name);

// The name of an object to write or delete: IsValidRelPath, and neither empty (the store
// itself) nor ending in "/" (a directory).
Error IsValidObjectName(std::string_view name);

// True when the last element of a name begins with "~tmp": the names of the directory store's
// temporary files, which no put may take.
bool IsTemporaryName(std::string_view name);
// The refusal of such a name.
const Error& ErrTemporaryName();

// Receives, once per key, a note on an object that a listing left out because it cannot be
// served (a file name the store refuses, or a file that cannot be read), so that one stray file
// neither stops a listing nor goes unnoticed. Set once at start-up, before any store is used;
// without one, nothing is reported. At most kMaxSkippedReports keys are remembered.
using SkippedObjectReporter = std::function<void(const std::string& note)>;
void SetSkippedObjectReporter(SkippedObjectReporter reporter);
inline constexpr size_t kMaxSkippedReports = 1024;
void ReportSkippedObject(const std::string& key, const std::string& note);

// Go's path.Clean: the shortest slash-separated form of a path (".", for an empty one).
std::string CleanPath(std::string_view path);

// Removes surrounding white space, then one leading and one trailing double quote.
std::string UnquoteETag(const std::optional<std::string>& tag);

// The not-exist error value ("file does not exist").
const Error& ErrNotExist();
// True for the not-exist value itself and for an operating-system error whose immediate cause
// is ENOENT; an error that wraps either further is not a not-exist error.
bool IsNotExist(const Error& err);
// True when an error is present and its text contains "Authorization error".
bool IsPermission(const Error& err);

// The error of a fail-over store without members.
const Error& ErrNoStores();

// A write that the store answered by refusing it (a name it cannot hold, a request it rejects:
// a remote store's 4xx reply other than a permission error). Refused() marks an error so.
struct RefusedDetail : lib::errors::Detail {};
Error Refused(const Error& err);
bool IsRefused(const Error& err);
// True for a master package's name: its last element matches "master-*.tgz".
bool IsMasterPackageName(std::string_view name);

// Owning master ordinal of a discovery record name ("(^|/)discovery-master-N.yaml"), or -1.
int64_t DiscoveryRecordOrdinal(std::string_view name);
// Owning master ordinal of a master status object name ("(^|/)status-master-(.+-)?N.yaml"), or -1.
int64_t StatusObjectOrdinal(std::string_view name);
bool IsNodeArea(std::string_view name);    // "^data/node/"
bool IsClientArea(std::string_view name);  // "^data/client/"

// JSON forms of the protocol: an ObjectInfo object with the keys "name", "size", "modtime"
// (RFC 3339 with nanoseconds), "sha256hash", "eTag" in that order, and the list body
// {"contents": [...]}.
std::string EncodeObjectInfo(const ObjectInfo& info);
Result<ObjectInfo> DecodeObjectInfo(std::string_view json);
std::string EncodeListObjectsResponse(const std::vector<ObjectInfo>& contents);
Result<std::vector<ObjectInfo>> DecodeListObjectsResponse(std::string_view json);

}  // namespace tolvo::objectstore
