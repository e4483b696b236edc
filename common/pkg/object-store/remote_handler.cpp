/*
 * Answers HTTP requests on the secret store: it authenticates a signed request, derives the
 * caller's role from its access key, and lists, reads, writes or deletes objects as that role
 * allows. Handle does all of it for a request whose body is at hand. A caller that has only the
 * head can use Authenticate, then ServeFromHead, and call Serve with the body if that returns
 * false. Both ways meet in RefuseWrite, so a write is judged by the same rules before and after
 * its body arrives. The handler's methods are const and leave their outcome in the
 * HandlerResponse; the one cache here is per thread.
 */
#include "common/pkg/object-store/remote_handler.h"

#include <optional>

#include "common/pkg/object-store/text.h"
#include "lib/digest/sha256.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

namespace {

using text::EqualFold;
using text::Md5Hex;
using text::ParseDecimal;
using text::TrimSpace;

// The trailing slash separates the two: "/secret-store" is the listing, "/secret-store/a/b" is the
// object "a/b", and "/secret-storex" matches neither and gets 404.
constexpr std::string_view kObjects = "/secret-store/";
constexpr std::string_view kListing = "/secret-store";

// Points `found` at the field's value when the field has the name and `found` is still unset: one
// step of a pass that looks for the first values of several names at once.
void TakeFirst(const RequestView::Field& field, std::string_view name, const std::string*& found) {
  // The first value wins and a repeated header is ignored. Authentication and the object step
  // share this rule, so the payload hash that was verified is the same field the body is later
  // compared with.
  if (found == nullptr && EqualFold(field.first, name)) found = &field.second;
}

// The fields authentication reads, found in one pass over the headers: the first value of each
// name, or null.
struct AuthFields {
  // These point into the request's header list, so they hold only while that list is alive and
  // unchanged.
  const std::string* authorization = nullptr;
  const std::string* date = nullptr;
  const std::string* payload_hash = nullptr;  // x-tolvo-content-sha256
  const std::string* modtime = nullptr;       // x-tolvo-content-modtime
};

AuthFields FindAuthFields(const RequestView& req) {
  AuthFields f;
  for (const auto& field : req.headers) {
    TakeFirst(field, "Authorization", f.authorization);
    TakeFirst(field, "Date", f.date);
    TakeFirst(field, "x-tolvo-content-sha256", f.payload_hash);
    TakeFirst(field, "x-tolvo-content-modtime", f.modtime);
  }
  return f;
}

// The fields an object's step reads, found in one pass over the headers: the first value of
// each name, or null. The conditions of a read or write; a write's modification time, length
// and digests.
struct ObjectFields {
  const std::string* if_match = nullptr;
  const std::string* if_none_match = nullptr;
  const std::string* if_modified_since = nullptr;
  const std::string* if_unmodified_since = nullptr;
  const std::string* modtime = nullptr;  // x-tolvo-content-modtime
  const std::string* content_length = nullptr;
  const std::string* content_md5 = nullptr;
  const std::string* payload_hash = nullptr;  // x-tolvo-content-sha256
};

ObjectFields FindObjectFields(const RequestView& req) {
  ObjectFields f;
  for (const auto& field : req.headers) {
    TakeFirst(field, "If-Match", f.if_match);
    TakeFirst(field, "If-None-Match", f.if_none_match);
    TakeFirst(field, "If-Modified-Since", f.if_modified_since);
    TakeFirst(field, "If-Unmodified-Since", f.if_unmodified_since);
    TakeFirst(field, "x-tolvo-content-modtime", f.modtime);
    TakeFirst(field, "Content-Length", f.content_length);
    TakeFirst(field, "Content-MD5", f.content_md5);
    TakeFirst(field, "x-tolvo-content-sha256", f.payload_hash);
  }
  return f;
}

// The entity tag of a conditional header's value: trimmed, without "W/" and one pair of
// surrounding quotes ("" without the header).
std::string_view ETagOf(const std::string* value) {
  // For example, W/"abc" becomes abc. Each quote is removed on its own, so a value with only one
  // of them is accepted too, and "*" passes through unchanged. The result is a view into the
  // header's value. ServeObject also reads the digest headers through this.
  std::string_view v = TrimSpace(value != nullptr ? std::string_view(*value) : std::string_view());
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// Three outcomes: no header (present is false), a date (time is set), or a header that does not
// parse (err is set). Check err before using time.
struct HeaderDate {
  bool present = false;
  TimePoint time;
  Error err;
};

// The date of a conditional header's value (null: no header).
HeaderDate DateOf(const std::string* value) {
  HeaderDate d;
  if (value == nullptr) return d;
  d.present = true;
  auto t = ParseHTTPDate(*value);
  if (!t) {
    d.err = t.error();
  } else {
    d.time = *t;
  }
  return d;
}

// The object's name when the path is one of an object ("/secret-store/NAME"), else null.
std::optional<std::string_view> ObjectName(std::string_view path) {
  // The name is returned as it stands in the path, unchecked; RefuseWrite is what validates it
  // before the store is asked.
  if (!path.starts_with(kObjects)) return std::nullopt;
  return path.substr(kObjects.size());
}

// The two texts of an object's modification time, kept per thread for the last time given:
// reads of one object format the same time over and over.
struct TimeTexts {
  TimePoint time;
  std::string rfc3339;  // "x-tolvo-content-modtime"
  std::string http;     // "Last-Modified"
};

const TimeTexts& ModTimeTexts(TimePoint t) {
  // Being per thread, the cache needs no lock. The returned reference is overwritten by the next
  // call on this thread with another time, so copy the texts out at once, as ServeObject does
  // through SetHeader.
  thread_local std::optional<TimeTexts> last;
  if (!last || last->time != t)
    last = TimeTexts{t, lib::gofmt::FormatRFC3339Nano(t), FormatHTTPDateUTC(t)};
  return *last;
}

}  // namespace

void HandlerResponse::SetHeader(std::string name, std::string value) {
  // Replacing instead of appending lets Error turn the "application/octet-stream" set for an
  // object into "text/plain" without sending two Content-Type fields. The spelling of the name
  // first set is kept.
  for (auto& h : headers) {
    if (EqualFold(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// An absent header and one with an empty value both give "".
std::string HandlerResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

// Headers set earlier stay, so a 412 still carries the object's ETag. shared_body is not touched;
// ServeObject sets that only as its last step, after every possible error.
void HandlerResponse::Error(int code, std::string_view message) {
  status = code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  SetHeader("X-Content-Type-Options", "nosniff");
  body = std::string(message) + "\n";
}

// An unknown role reads nothing. ServeList applies this to each name it found, RefuseWrite to the
// one name requested.
bool CanRead(std::string_view role, std::string_view name) {
  if (role == "master") return true;
  if (role == "node") return IsNodeArea(name);
  if (role == "client") return IsClientArea(name);
  return false;
}

bool CanWrite(std::string_view role) { return role == "master"; }

RemoteStoreHandler::RemoteStoreHandler(std::vector<AccessKey> keys, ObjectStorePtr store,
                                       const lib::clock::Clock* clock)
    : AccessKeys(std::move(keys)), Store(std::move(store)), clock_(clock) {
  // secrets_ runs parallel to AccessKeys: AuthenticateKey uses one index for both, so order and
  // length must match. The loop reads the member because the parameter has already been moved
  // from.
  secrets_.reserve(AccessKeys.size());
  for (const auto& k : AccessKeys) secrets_.emplace_back(k.SecretAccessKey);
}

TimePoint RemoteStoreHandler::Now() const {
  return (clock_ != nullptr ? *clock_ : lib::clock::DefaultClock()).Now();
}

Result<std::string> RemoteStoreHandler::Authenticate(const RequestView& req) const {
  auto key = AuthenticateKey(req);
  if (!key) return Fail(key.error());
  return (*key)->Role;
}

bool RemoteStoreHandler::ServeFromHead(std::string_view role, const RequestView& req,
                                       HandlerResponse& res) const {
  // True means the reply is complete and no body is needed; false means a PUT passed the checks
  // that need only its name and role, and the caller must go on to Serve with the body. A PUT to
  // "/secret-store" has no object name, so it is answered here, with 405.
  const std::optional<std::string_view> name = ObjectName(req.target.Path());
  if (req.method != "PUT" || !name) {
    Serve(role, req, {}, res);
    return true;
  }
  return RefuseWrite(role, req.method, *name, res);
}

bool RemoteStoreHandler::RefuseWrite(std::string_view role, std::string_view method,
                                     std::string_view name, HandlerResponse& res) const {
  // The access decision reads the name: refuse names that are not in clean form before it.
  if (auto e = IsValidRelPath(name)) {
    res.Error(400, e.Text());
    return true;
  }
  // Reads are judged here as well: a role asking for a name outside its area gets 401 before the
  // store is consulted, so the reply does not tell whether the object exists.
  const bool writes = method == "PUT" || method == "DELETE";
  if (!CanRead(role, name) || (writes && !CanWrite(role))) {
    res.Error(401, "Authorization error: Access denied");
    return true;
  }
  // A write takes an object name: never the store itself, a directory or a temporary's name,
  // nor one the store cannot hold.
  if (writes) {
    // The first refusal found is the one reported. Only a PUT is held to the temporary-name and
    // Admits checks; a DELETE needs just a valid object name, so an object that could no longer be
    // written can still be removed.
    Error refused = IsValidObjectName(name);
    if (!refused && method == "PUT" && IsTemporaryName(name)) refused = ErrTemporaryName();
    if (!refused && method == "PUT") refused = Store->Admits(name);
    if (refused) {
      res.Error(400, refused.Text());
      return true;
    }
  }
  return false;
}

Result<const AccessKey*> RemoteStoreHandler::AuthenticateKey(const RequestView& req) const {
  // Read once, so both ends of the date window are measured from the same instant.
  const TimePoint now = Now();
  const AuthFields fields = FindAuthFields(req);
  if (fields.authorization == nullptr || fields.authorization->empty())
    return Fail(Error::New("Authorization error: no Authorization header"));
  if (fields.date == nullptr) {
    return Fail(Error::New("Authorization error: There is no Date header in the request"));
  }
  auto date = ParseRequestDate(*fields.date);
  if (!date) return Fail(lib::gofmt::Errorf("Authorization error: %v", date.error()));
  // The bounds are inclusive: a Date exactly kMaxClockSkew away is accepted. This comes before the
  // key lookup and the signature check, so a wrong clock is reported as such whatever else is
  // wrong with the request.
  if (*date > now + kMaxClockSkew || *date < now - kMaxClockSkew) {
    // RemoteStoreClient searches the reply for "request date is out of range" to learn the clock
    // offset and send again. Changing this text here alone would stop that.
    return Fail(Error::New("Authorization error: request date is out of range"));
  }
  auto auth = ParseAuthorizationParts(*fields.authorization);
  if (!auth) return Fail(auth.error());
  // The key ID is what precedes the first "/": "AK1/x" gives "AK1". Without a slash the whole
  // credential is taken.
  const std::string_view id = auth->credential.substr(0, auth->credential.find('/'));
  // The modification time must be signed whenever it is sent, because a PUT stores the object
  // under it.
  if (!auth->Signs("date") || !auth->Signs("x-tolvo-content-sha256") ||
      (fields.modtime != nullptr && !auth->Signs("x-tolvo-content-modtime"))) {
    return Fail(Error::New("Authorization error: required headers are missing or not signed"));
  }
  if (id.empty())
    return Fail(
        Error::New("Authorization error: invalid Credential format in the Authorization header"));
  // With duplicate IDs the first key is used. The index is kept because it also selects the
  // secret.
  size_t k = 0;
  while (k < AccessKeys.size() && AccessKeys[k].AccessKeyID != id) ++k;
  if (k == AccessKeys.size()) return Fail(Error::New("Authorization error: access key not found"));
  const AccessKey& key = AccessKeys[k];
  // Only the claimed hash is verified here, which is why authentication can run before the body is
  // read. ServeObject compares the claim with the real body on a PUT.
  if (fields.payload_hash == nullptr || fields.payload_hash->empty()) {
    return Fail(
        Error::New("Authorization error: content SHA256 hash is not specified in "
                   "x-tolvo-content-sha256 header"));
  }
  if (auto e =
          VerifyRequest(req, key.AccessKeyID, secrets_[k], *fields.payload_hash, *auth, &*date))
    return Fail(e);
  // Points into AccessKeys, so it is valid no longer than the handler.
  return &key;
}

void RemoteStoreHandler::Handle(const RequestView& req, std::string_view body,
                                HandlerResponse& res) const {
  auto role = Authenticate(req);
  if (!role) {
    res.Error(401, role.error().Text());
    return;
  }
  Serve(*role, req, body, res);
}

void RemoteStoreHandler::Serve(std::string_view role, const RequestView& req, std::string_view body,
                               HandlerResponse& res) const {
  const std::string_view path = req.target.Path();
  if (path == kListing) {
    ServeList(role, req, res);
  } else if (const auto name = ObjectName(path)) {
    ServeObject(role, req, *name, body, res);
  } else {
    res.Error(404, "Incorrect context");
  }
}

bool RemoteStoreHandler::ServesFromMemory(const RequestView& req) const {
  // Tells only where a read would be served from. Neither role nor name is checked here; Serve
  // still does that.
  if (req.method != "GET" && req.method != "HEAD") return false;
  const auto name = ObjectName(req.target.Path());
  return name && Store->ReadsFromMemory(*name);
}

void RemoteStoreHandler::ServeList(std::string_view role, const RequestView& req,
                                   HandlerResponse& res) const {
  if (req.method != "GET") {
    res.Error(405, "Only GET method is allowed for ListObjects");
    res.SetHeader("Allow", "GET");
    return;
  }
  const std::string prefix = QueryValue(req.target.Query(), "pref").value_or("");
  auto list = Store->ListObjects(prefix);
  if (list.err) {
    res.Error(500, list.err.Text());
    return;
  }
  // Names the role may not read are left out silently: a caller with no readable object gets 200
  // and an empty list, not an error.
  std::vector<ObjectInfo> readable;
  for (auto& o : list.objects) {
    if (CanRead(role, o.Name)) readable.push_back(std::move(o));
  }
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = EncodeListObjectsResponse(readable);
}

void RemoteStoreHandler::ServeObject(std::string_view role, const RequestView& req,
                                     std::string_view name, std::string_view body,
                                     HandlerResponse& res) const {
  const std::string_view method = req.method;
  // Repeated even if ServeFromHead already asked, because Handle reaches this point without it.
  if (RefuseWrite(role, method, name, res)) return;
  const bool writes = method == "PUT" || method == "DELETE";
  const ObjectFields fields = FindObjectFields(req);
  // Both dates are parsed before the store is read, so a malformed one gives 400 even when the
  // object is missing.
  HeaderDate unmodified_since = DateOf(fields.if_unmodified_since);
  if (unmodified_since.err) {
    res.Error(400, unmodified_since.err.Text());
    return;
  }
  HeaderDate modified_since = DateOf(fields.if_modified_since);
  if (modified_since.err) {
    res.Error(400, modified_since.err.Text());
    return;
  }
  // An empty tag means no condition, so a header holding just a pair of quotes counts as absent.
  const std::string_view if_match = ETagOf(fields.if_match);
  const std::string_view if_none_match = ETagOf(fields.if_none_match);

  // Shared, not copied: a reply to a slow reader holds the store's buffer, not one of its own.
  SharedGetResult obj = Store->GetObjectShared(name);
  // A missing object is no failure yet: a PUT may be creating it.
  if (obj.err && !IsNotExist(obj.err)) {
    res.Error(500, obj.err.Text());
    return;
  }
  const bool exists = !obj.err && obj.info != nullptr;
  // From here on a missing object implies a PUT. The read branch below relies on this when it uses
  // obj.info without a check.
  if (!exists && method != "PUT") {
    // The store's own text would show the server's paths to the caller.
    res.Error(404, ErrNotExist().Text());
    return;
  }
  if (exists) {
    const ObjectInfo& info = *obj.info;
    res.headers.reserve(res.headers.size() + 6);
    // Set before the conditions are judged, so that 304 and 412 replies describe the current
    // object too. For a HEAD these headers are the whole answer: the client takes size, hash and
    // time from them.
    res.SetHeader("x-tolvo-content-sha256", info.SHA256hash);
    res.SetHeader("ETag", info.SHA256hash);
    const TimeTexts& times = ModTimeTexts(info.ModTime);
    res.SetHeader("x-tolvo-content-modtime", times.rfc3339);
    res.SetHeader("Last-Modified", times.http);
    res.SetHeader("x-tolvo-content-length", std::to_string(info.Size));
    res.SetHeader("Content-Type", "application/octet-stream");
  }
  // A missing object fails every If-Match, "*" included. Testing exists first also keeps obj.info
  // from being used when it is null.
  if (!if_match.empty() && (!exists || (if_match != "*" && if_match != obj.info->SHA256hash))) {
    res.Error(412, "If-Match precondition failed");
    return;
  }
  // With "*" a PUT only creates: it passes while the object is missing and gets 412 once it
  // exists. A read that names the current hash gets 304 and no content.
  if (!if_none_match.empty() && exists &&
      (if_none_match == "*" || if_none_match == obj.info->SHA256hash)) {
    if (method == "GET" || method == "HEAD") {
      res.status = 304;
      res.body.clear();
      return;
    }
    if (writes) {
      res.Error(412, "If-None-Match precondition failed");
      return;
    }
  }
  if (unmodified_since.present && exists && obj.info->ModTime > unmodified_since.time) {
    res.Error(412, "If-Unmodified-Since precondition failed");
    return;
  }
  if (method == "GET" || method == "HEAD") {
    if (modified_since.present && obj.info->ModTime < modified_since.time) {
      res.status = 304;
      res.body.clear();
      return;
    }
    res.status = 200;
    // A HEAD gets the same status and headers as a GET, without the content.
    if (method == "GET") res.shared_body = std::move(obj.content);
    return;
  }
  if (method == "PUT") {
    const TimePoint now = Now();
    // Without the header, the object is stamped with the time of this request.
    TimePoint mod_time = now;
    if (const std::string* modtime = fields.modtime) {
      auto t = lib::gofmt::ParseRFC3339(*modtime);
      if (!t) {
        res.Error(400, t.error().Text());
        return;
      }
      mod_time = *t;
      // A copy stamped in the future would win over every later write and delete.
      if (mod_time > now + kMaxClockSkew) {
        res.Error(400, "Modification time in x-tolvo-content-modtime is too far in the future");
        return;
      }
    }
    // Catches a body that was cut short: a header of 10 with 9 bytes received gives 400.
    int64_t length = -1;
    if (fields.content_length == nullptr || !ParseDecimal(*fields.content_length, &length) ||
        length != static_cast<int64_t>(body.size())) {
      res.Error(400, "Content-Length is invalid in the request");
      return;
    }
    const std::string_view md5 = ETagOf(fields.content_md5);
    const std::string_view sha = ETagOf(fields.payload_hash);
    if (md5.empty() && sha.empty()) {
      res.Error(400, "Neither content MD5 nor SHA256 sum header is present in the request");
      return;
    }
    if (!md5.empty() && md5 != Md5Hex(body)) {
      res.Error(400, "Content MD5 sum is different");
      return;
    }
    // This ties the body to the signature, which covered only the header's claim. The comparison
    // is of exact text.
    if (!sha.empty() && sha != lib::digest::Sha256Hex(body)) {
      res.Error(400, "Content SHA256 sum is different");
      return;
    }
    // The body is a view into the caller's buffer, so the store is given a string of its own.
    if (auto e = Store->PutObject(name, std::string(body), mod_time)) {
      res.Error(500, e.Text());
      return;
    }
    res.status = 200;
    res.body.clear();
    return;
  }
  if (method == "DELETE") {
    if (auto e = Store->DeleteObject(name)) {
      res.Error(500, e.Text());
      return;
    }
    // 204 has no body; the client takes any status from 200 to 299 as success.
    res.status = 204;
    res.body.clear();
    return;
  }
  // Reached by other methods only when the object exists and the role may read it; otherwise 404
  // or 401 was sent above.
  res.Error(405, "Only GET, PUT, or DELETE methods are allowed for objects");
  res.SetHeader("Allow", "GET, HEAD, PUT, DELETE");
}

}  // namespace tolvo::objectstore
