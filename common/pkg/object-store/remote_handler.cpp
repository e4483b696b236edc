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

// The first value of the header (a view into the request), or "".
std::string_view FirstHeader(const SignableRequest& req, std::string_view name) {
  for (const auto& [n, v] : req.headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

bool HasHeader(const SignableRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// The entity tag of a conditional header: first value, trimmed, without "W/" and one pair of
// surrounding quotes.
std::string HeaderETag(const SignableRequest& req, std::string_view name) {
  std::string_view v = TrimSpace(FirstHeader(req, name));
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

struct HeaderDate {
  bool present = false;
  TimePoint time;
  Error err;
};

HeaderDate GetHeaderDate(const SignableRequest& req, std::string_view name) {
  HeaderDate d;
  if (!HasHeader(req, name)) return d;
  d.present = true;
  auto t = ParseHTTPDate(FirstHeader(req, name));
  if (!t) {
    d.err = t.error();
  } else {
    d.time = *t;
  }
  return d;
}

// The two texts of an object's modification time, kept per thread for the last time given:
// reads of one object format the same time over and over.
struct TimeTexts {
  TimePoint time;
  std::string rfc3339;  // "x-tolvo-content-modtime"
  std::string http;     // "Last-Modified"
};

const TimeTexts& ModTimeTexts(TimePoint t) {
  thread_local std::optional<TimeTexts> last;
  if (!last || last->time != t)
    last = TimeTexts{t, lib::gofmt::FormatRFC3339Nano(t), FormatHTTPDateUTC(t)};
  return *last;
}

}  // namespace

void HandlerResponse::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (EqualFold(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HandlerResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

void HandlerResponse::Error(int code, std::string_view message) {
  status = code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  SetHeader("X-Content-Type-Options", "nosniff");
  body = std::string(message) + "\n";
}

bool CanRead(std::string_view role, std::string_view name) {
  if (role == "master") return true;
  if (role == "node") return IsNodeArea(name);
  if (role == "client") return IsClientArea(name);
  return false;
}

bool CanWrite(std::string_view role) { return role == "master"; }

TimePoint RemoteStoreHandler::Now() const {
  return (clock_ != nullptr ? *clock_ : lib::clock::DefaultClock()).Now();
}

Result<std::string> RemoteStoreHandler::Authenticate(const SignableRequest& req) const {
  auto key = AuthenticateKey(req);
  if (!key) return Fail(key.error());
  return (*key)->Role;
}

bool RemoteStoreHandler::ServeFromHead(const std::string& role, const SignableRequest& req,
                                       HandlerResponse& res) const {
  if (req.method != "PUT") {
    Serve(role, req, std::string(), res);
    return true;
  }
  auto [path, query] = SplitRequestTarget(req.url);
  constexpr std::string_view kObjects = "/secret-store/";
  if (!path.starts_with(kObjects)) {
    Serve(role, req, std::string(), res);
    return true;
  }
  const std::string_view name = std::string_view(path).substr(kObjects.size());
  return RefuseWrite(role, req.method, name, res);
}

bool RemoteStoreHandler::RefuseWrite(const std::string& role, const std::string& method,
                                     std::string_view name, HandlerResponse& res) const {
  // The access decision reads the name: refuse names that are not in clean form before it.
  if (auto e = IsValidRelPath(name)) {
    res.Error(400, e.Text());
    return true;
  }
  const bool writes = method == "PUT" || method == "DELETE";
  if (!CanRead(role, name) || (writes && !CanWrite(role))) {
    res.Error(401, "Authorization error: Access denied");
    return true;
  }
  // A write takes an object name: never the store itself, a directory or a temporary's name,
  // nor one the store cannot hold.
  if (writes) {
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

Result<const AccessKey*> RemoteStoreHandler::AuthenticateKey(const SignableRequest& req) const {
  const TimePoint now = Now();
  const std::string_view authorization = FirstHeader(req, "Authorization");
  if (authorization.empty())
    return Fail(Error::New("Authorization error: no Authorization header"));
  if (!HasHeader(req, "Date")) {
    return Fail(Error::New("Authorization error: There is no Date header in the request"));
  }
  auto date = ParseRequestDate(FirstHeader(req, "Date"));
  if (!date) return Fail(lib::gofmt::Errorf("Authorization error: %v", date.error()));
  if (*date > now + kMaxClockSkew || *date < now - kMaxClockSkew) {
    return Fail(Error::New("Authorization error: request date is out of range"));
  }
  auto auth = ParseAuthorization(authorization);
  if (!auth) return Fail(auth.error());
  const std::string id = auth->Credential.substr(0, auth->Credential.find('/'));
  auto signed_name = [&](std::string_view n) {
    for (const auto& s : auth->SignedHeaders) {
      if (s == n) return true;
    }
    return false;
  };
  if (!signed_name("date") || !signed_name("x-tolvo-content-sha256") ||
      (HasHeader(req, "x-tolvo-content-modtime") && !signed_name("x-tolvo-content-modtime"))) {
    return Fail(Error::New("Authorization error: required headers are missing or not signed"));
  }
  if (id.empty())
    return Fail(
        Error::New("Authorization error: invalid Credential format in the Authorization header"));
  const AccessKey* key = nullptr;
  for (const auto& k : AccessKeys) {
    if (k.AccessKeyID == id) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) return Fail(Error::New("Authorization error: access key not found"));
  const std::string_view payload = FirstHeader(req, "x-tolvo-content-sha256");
  if (payload.empty()) {
    return Fail(
        Error::New("Authorization error: content SHA256 hash is not specified in "
                   "x-tolvo-content-sha256 header"));
  }
  if (auto e = VerifyRequest(req, key->AccessKeyID, key->SecretAccessKey, payload, *auth, &*date))
    return Fail(e);
  return key;
}

void RemoteStoreHandler::Handle(const SignableRequest& req, const std::string& body,
                                HandlerResponse& res) const {
  auto role = Authenticate(req);
  if (!role) {
    res.Error(401, role.error().Text());
    return;
  }
  Serve(*role, req, body, res);
}

void RemoteStoreHandler::Serve(const std::string& role, const SignableRequest& req,
                               const std::string& body, HandlerResponse& res) const {
  auto [path, query] = SplitRequestTarget(req.url);
  if (path == "/secret-store") {
    ServeList(role, req, query, res);
  } else if (path.starts_with("/secret-store/")) {
    ServeObject(role, req, path.substr(std::string_view("/secret-store/").size()), body, res);
  } else {
    res.Error(404, "Incorrect context");
  }
}

bool RemoteStoreHandler::ServesFromMemory(const SignableRequest& req) const {
  if (req.method != "GET" && req.method != "HEAD") return false;
  auto [path, query] = SplitRequestTarget(req.url);
  constexpr std::string_view kObjects = "/secret-store/";
  return path.starts_with(kObjects) &&
         Store->ReadsFromMemory(std::string_view(path).substr(kObjects.size()));
}

void RemoteStoreHandler::ServeList(const std::string& role, const SignableRequest& req,
                                   const std::string& query, HandlerResponse& res) const {
  if (req.method != "GET") {
    res.Error(405, "Only GET method is allowed for ListObjects");
    res.SetHeader("Allow", "GET");
    return;
  }
  std::string prefix;
  auto params = ParseQuery(query);
  if (auto it = params.find("pref"); it != params.end() && !it->second.empty())
    prefix = it->second.front();
  auto list = Store->ListObjects(prefix);
  if (list.err) {
    res.Error(500, list.err.Text());
    return;
  }
  std::vector<ObjectInfo> readable;
  for (auto& o : list.objects) {
    if (CanRead(role, o.Name)) readable.push_back(std::move(o));
  }
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = EncodeListObjectsResponse(readable);
}

void RemoteStoreHandler::ServeObject(const std::string& role, const SignableRequest& req,
                                     const std::string& name, const std::string& body,
                                     HandlerResponse& res) const {
  const std::string& method = req.method;
  if (RefuseWrite(role, method, name, res)) return;
  const bool writes = method == "PUT" || method == "DELETE";
  HeaderDate unmodified_since = GetHeaderDate(req, "If-Unmodified-Since");
  if (unmodified_since.err) {
    res.Error(400, unmodified_since.err.Text());
    return;
  }
  HeaderDate modified_since = GetHeaderDate(req, "If-Modified-Since");
  if (modified_since.err) {
    res.Error(400, modified_since.err.Text());
    return;
  }
  const std::string if_match = HeaderETag(req, "If-Match");
  const std::string if_none_match = HeaderETag(req, "If-None-Match");

  // Shared, not copied: a reply to a slow reader holds the store's buffer, not one of its own.
  SharedGetResult obj = Store->GetObjectShared(name);
  if (obj.err && !IsNotExist(obj.err)) {
    res.Error(500, obj.err.Text());
    return;
  }
  const bool exists = !obj.err && obj.info != nullptr;
  if (!exists && method != "PUT") {
    // The store's own text would show the server's paths to the caller.
    res.Error(404, ErrNotExist().Text());
    return;
  }
  if (exists) {
    const ObjectInfo& info = *obj.info;
    res.headers.reserve(res.headers.size() + 6);
    res.SetHeader("x-tolvo-content-sha256", info.SHA256hash);
    res.SetHeader("ETag", info.SHA256hash);
    const TimeTexts& times = ModTimeTexts(info.ModTime);
    res.SetHeader("x-tolvo-content-modtime", times.rfc3339);
    res.SetHeader("Last-Modified", times.http);
    res.SetHeader("x-tolvo-content-length", std::to_string(info.Size));
    res.SetHeader("Content-Type", "application/octet-stream");
  }
  if (!if_match.empty() && (!exists || (if_match != "*" && if_match != obj.info->SHA256hash))) {
    res.Error(412, "If-Match precondition failed");
    return;
  }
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
    if (method == "GET") res.shared_body = std::move(obj.content);
    return;
  }
  if (method == "PUT") {
    const TimePoint now = Now();
    TimePoint mod_time = now;
    if (HasHeader(req, "x-tolvo-content-modtime")) {
      auto t = lib::gofmt::ParseRFC3339(FirstHeader(req, "x-tolvo-content-modtime"));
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
    int64_t length = -1;
    if (!ParseDecimal(FirstHeader(req, "Content-Length"), &length) ||
        length != static_cast<int64_t>(body.size())) {
      res.Error(400, "Content-Length is invalid in the request");
      return;
    }
    const std::string md5 = HeaderETag(req, "Content-MD5");
    const std::string sha = HeaderETag(req, "x-tolvo-content-sha256");
    if (md5.empty() && sha.empty()) {
      res.Error(400, "Neither content MD5 nor SHA256 sum header is present in the request");
      return;
    }
    if (!md5.empty() && md5 != Md5Hex(body)) {
      res.Error(400, "Content MD5 sum is different");
      return;
    }
    if (!sha.empty() && sha != lib::digest::Sha256Hex(body)) {
      res.Error(400, "Content SHA256 sum is different");
      return;
    }
    if (auto e = Store->PutObject(name, body, mod_time)) {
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
    res.status = 204;
    res.body.clear();
    return;
  }
  res.Error(405, "Only GET, PUT, or DELETE methods are allowed for objects");
  res.SetHeader("Allow", "GET, HEAD, PUT, DELETE");
}

}  // namespace tolvo::objectstore
