#include "common/pkg/object-store/remote_client.h"

#include "common/pkg/object-store/text.h"
#include "lib/digest/sha256.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

namespace http = lib::http;

namespace {

using text::EqualFold;
using text::Md5Hex;
using text::ParseDecimal;
using text::TrimSpace;

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The text of the server's refusal of a request whose Date is out of its range.
constexpr std::string_view kDateRefusal = "request date is out of range";

// The modification time of a reply: "x-tolvo-content-modtime", else "Last-Modified".
Result<TimePoint> ReplyModTime(const http::Response& resp) {
  if (resp.headers.Has("x-tolvo-content-modtime")) {
    auto t = lib::gofmt::ParseRFC3339(resp.headers.Get("x-tolvo-content-modtime"));
    if (!t)
      return Fail(lib::gofmt::Errorf("Time format is invalid in the response: %v", t.error()));
    return *t;
  }
  if (resp.headers.Has("Last-Modified")) {
    auto t = ParseHTTPDate(resp.headers.Get("Last-Modified"));
    if (!t)
      return Fail(lib::gofmt::Errorf("Time format is invalid in the response: %v", t.error()));
    return *t;
  }
  return Fail(Error::New("Modification time header is not present in the response"));
}

}  // namespace

std::string EscapeObjectPath(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Error StatusError(const http::Response& resp) {
  std::string text = resp.body;
  if (text.empty() && resp.status == 401) text = "Authorization error: Access denied";
  return lib::gofmt::Errorf("Error response status code %v(%v): %v", resp.status, resp.Status(),
                            text);
}

http::ClientPtr RemoteStoreClient::Client() {
  std::call_once(once_, [this] {
    if (!client_) client_ = std::make_shared<http::Client>();
  });
  return client_;
}

lib::clock::SystemTime RemoteStoreClient::Now() const {
  return (clock_ != nullptr ? *clock_ : lib::clock::DefaultClock()).Now();
}

Result<http::Response> RemoteStoreClient::SendAt(http::Request& req, std::string_view payload_hash,
                                                 lib::clock::Duration offset, ServerClock* shown) {
  req.headers.Set("Date", FormatHTTPDateUTC(Now() + offset));
  SignableRequest sreq;
  sreq.method = req.method;
  // The target as the server sees it: path and query after the authority.
  const auto scheme = req.url.find("://");
  const auto slash =
      scheme == std::string::npos ? std::string::npos : req.url.find('/', scheme + 3);
  sreq.url = slash == std::string::npos ? "/" : req.url.substr(slash);
  sreq.headers = req.headers.Fields();
  auto auth = SignRequest(sreq, Key.AccessKeyID, Key.SecretAccessKey, payload_hash);
  if (!auth) return Fail(auth.error());
  req.headers.Set("Authorization", *auth);
  auto resp = Client()->Do(req);
  if (resp) {
    // The server's clock, as every reply carries it (a refusal of a request whose Date is out
    // of the server's range too): what the masters compare their clocks with.
    if (auto at = lib::http::ReplyServerDate(resp->headers)) {
      const auto received = Now();
      reply_date_.Note(resp->headers, received);
      // The Date counts whole seconds: the server's clock read somewhere in the second after
      // it. A Date further off than any clock is ignored (compared in seconds: two times
      // centuries apart have no difference in nanoseconds).
      namespace chr = std::chrono;
      const chr::seconds apart = chr::floor<chr::seconds>(*at) - chr::floor<chr::seconds>(received);
      shown->apart = apart;
      if (apart <= MaxClockOffset && apart >= -MaxClockOffset) {
        shown->offset =
            chr::duration_cast<lib::clock::Duration>(*at - received) + chr::milliseconds(500);
      }
    }
  }
  return resp;
}

Result<http::Response> RemoteStoreClient::Send(http::Request req, std::string_view payload_hash) {
  req.headers.Set("x-tolvo-content-sha256", std::string(payload_hash));
  if (RequestTimeout) req.total_timeout = *RequestTimeout;
  // A write is signed no further ahead of this clock than the server's window.
  const bool write = req.method != "GET" && req.method != "HEAD";
  const auto signed_at = [write](lib::clock::Duration o) {
    return write ? std::min<lib::clock::Duration>(o, RemoteStoreHandler::kMaxClockSkew) : o;
  };
  lib::clock::Duration offset;
  {
    std::lock_guard lock(reply_mu_);
    offset = signed_at(offset_);
  }
  ServerClock shown;
  auto resp = SendAt(req, payload_hash, offset, &shown);
  if (!resp) return resp;
  // A refusal of the request's Date says so; the refusal of a HEAD has no body, but its own
  // Date shows the request's out of the server's range (which it refuses whatever else).
  const auto refused_date = [&req](http::Response& r, lib::clock::Duration used,
                                   const ServerClock& server) {
    if (r.status != 401) return false;
    if (r.body.find(kDateRefusal) != std::string::npos) return true;
    if (req.method != "HEAD" || !r.body.empty() || !server.apart) return false;
    const auto apart = *server.apart - std::chrono::floor<std::chrono::seconds>(used);
    if (apart <= RemoteStoreHandler::kMaxClockSkew && apart >= -RemoteStoreHandler::kMaxClockSkew)
      return false;
    r.body = "Authorization error: " + std::string(kDateRefusal);
    return true;
  };
  if (!refused_date(*resp, offset, shown)) {
    // Accepted: a kept offset follows the server's clock as its replies show it, and goes
    // once the clocks agree. (An offset is only ever learnt from a refusal.)
    std::lock_guard lock(reply_mu_);
    if (shown.offset && offset_ != lib::clock::Duration::zero()) {
      const auto drift = *shown.offset - offset_;
      if (drift > kOffsetSlack || drift < -kOffsetSlack) offset_ = *shown.offset;
      if (offset_ <= kOffsetSlack && offset_ >= -kOffsetSlack) offset_ = {};
    }
    return resp;
  }
  // Refused for its Date: once more at the server's time as its refusal shows it (a write no
  // further ahead than the window), unless that is the time just refused. The offset is kept
  // only when the server accepts the request sent again.
  if (!shown.offset) return resp;
  const auto learnt = *shown.offset;
  const auto at = signed_at(learnt);
  if (at == offset) return resp;
  ServerClock again;
  auto retried = SendAt(req, payload_hash, at, &again);
  if (!retried) return retried;
  if (!refused_date(*retried, at, again)) {
    std::lock_guard lock(reply_mu_);
    offset_ = (learnt <= kOffsetSlack && learnt >= -kOffsetSlack) ? lib::clock::Duration{} : learnt;
  }
  return retried;
}

lib::clock::Duration RemoteStoreClient::ClockOffset() const {
  std::lock_guard lock(reply_mu_);
  return offset_;
}

std::optional<ReplyTime> RemoteStoreClient::LastReplyTime() const { return reply_date_.Get(); }

bool IsRequestDateRefusal(const Error& err) {
  return err && err.Text().find(kDateRefusal) != std::string::npos;
}

ListResult RemoteStoreClient::ListObjects(std::string_view prefix) {
  if (auto e = IsValidRelPath(prefix)) return {{}, e};
  http::Request req;
  req.method = "GET";
  req.url = Endpoint;
  if (!prefix.empty()) req.url += "?pref=" + QueryEscape(prefix);
  auto resp = Send(std::move(req), lib::digest::kEmptySha256Hex);
  if (!resp) return {{}, resp.error()};
  if (!IsSuccess(resp->status)) return {{}, StatusError(*resp)};
  auto list = DecodeListObjectsResponse(resp->body);
  if (!list) return {{}, list.error()};
  for (auto& o : *list) {
    if (o.ETag.empty()) o.ETag = o.SHA256hash;
  }
  return {std::move(*list), {}};
}

GetResult RemoteStoreClient::GetObjectIfModified(std::string_view name, std::string_view etag) {
  if (auto e = IsValidRelPath(name)) return {std::nullopt, {}, e};
  http::Request req;
  req.method = "GET";
  req.url = Endpoint + "/" + EscapeObjectPath(name);
  if (!etag.empty()) req.headers.Set("If-None-Match", std::string(etag));
  auto resp = Send(std::move(req), lib::digest::kEmptySha256Hex);
  if (!resp) return {std::nullopt, {}, resp.error()};
  if (resp->status == 404) return {std::nullopt, {}, ErrNotExist()};
  if (resp->status == 304) return {};
  if (!IsSuccess(resp->status)) return {std::nullopt, {}, StatusError(*resp)};
  const std::string& body = resp->body;
  const int64_t size = static_cast<int64_t>(body.size());
  int64_t n = 0;
  if (resp->headers.Has("Content-Length") &&
      (!ParseDecimal(resp->headers.Get("Content-Length"), &n) || n != size)) {
    return {std::nullopt, {}, Error::New("Content-Length header is invalid in the response")};
  }
  if (resp->headers.Has("x-tolvo-content-length") &&
      (!ParseDecimal(resp->headers.Get("x-tolvo-content-length"), &n) || n != size)) {
    return {
        std::nullopt, {}, Error::New("x-tolvo-content-length header is invalid in the response")};
  }
  const std::string sha = lib::digest::Sha256Hex(body);
  const bool has_sha = resp->headers.Has("x-tolvo-content-sha256");
  const bool has_md5 = resp->headers.Has("Content-MD5");
  if (has_sha && resp->headers.Get("x-tolvo-content-sha256") != sha) {
    return {std::nullopt, {}, Error::New("Content SHA256 hash is different in the response")};
  }
  if (!has_md5 && !has_sha) {
    return {
        std::nullopt,
        {},
        Error::New(
            "Content MD5 hash and content SHA256 hash headers are not present in the response")};
  }
  if (has_md5 && resp->headers.Get("Content-MD5") != Md5Hex(body)) {
    return {std::nullopt, {}, Error::New("Content MD5 hash is different in the response")};
  }
  auto mod = ReplyModTime(*resp);
  if (!mod) return {std::nullopt, {}, mod.error()};
  ObjectInfo info{std::string(name), size, *mod, sha, sha};
  return {std::move(info), std::move(resp->body), {}};
}

InfoResult RemoteStoreClient::GetObjectInfo(std::string_view name) {
  if (auto e = IsValidRelPath(name)) return {std::nullopt, e};
  http::Request req;
  req.method = "HEAD";
  req.url = Endpoint + "/" + EscapeObjectPath(name);
  auto resp = Send(std::move(req), lib::digest::kEmptySha256Hex);
  if (!resp) return {std::nullopt, resp.error()};
  if (resp->status == 404) return {std::nullopt, ErrNotExist()};
  if (!IsSuccess(resp->status)) return {std::nullopt, StatusError(*resp)};
  int64_t size = -1;
  if (!ParseDecimal(resp->headers.Get("x-tolvo-content-length"), &size) || size < 0) {
    return {std::nullopt, Error::New("x-tolvo-content-length header is invalid in the response")};
  }
  if (!resp->headers.Has("x-tolvo-content-sha256")) {
    return {std::nullopt, Error::New("Content SHA256 hash is not present in the response")};
  }
  auto mod = ReplyModTime(*resp);
  if (!mod) return {std::nullopt, mod.error()};
  const std::string sha = resp->headers.Get("x-tolvo-content-sha256");
  return {ObjectInfo{std::string(name), size, *mod, sha, sha}, {}};
}

Error RemoteStoreClient::PutObject(std::string_view name, std::string content, TimePoint mod_time) {
  if (auto e = IsValidRelPath(name)) return e;
  http::Request req;
  req.method = "PUT";
  req.url = Endpoint + "/" + EscapeObjectPath(name);
  const std::string sha = lib::digest::Sha256Hex(content);
  req.headers.Set("x-tolvo-content-length", std::to_string(content.size()));
  req.headers.Set("x-tolvo-content-modtime", lib::gofmt::FormatRFC3339Nano(mod_time));
  req.headers.Set("Content-MD5", Md5Hex(content));
  req.body = std::move(content);
  auto resp = Send(std::move(req), sha);
  if (!resp) return resp.error();
  if (!IsSuccess(resp->status)) {
    // The store answered, and will not hold it (a permission error is told apart by its text).
    const bool refused = resp->status >= 400 && resp->status < 500;
    return refused ? Refused(StatusError(*resp)) : StatusError(*resp);
  }
  return {};
}

Error RemoteStoreClient::DeleteObject(std::string_view name) {
  if (auto e = IsValidRelPath(name)) return e;
  http::Request req;
  req.method = "DELETE";
  req.url = Endpoint + "/" + EscapeObjectPath(name);
  auto resp = Send(std::move(req), lib::digest::kEmptySha256Hex);
  if (!resp) return resp.error();
  if (resp->status == 404) return ErrNotExist();
  if (!IsSuccess(resp->status)) return StatusError(*resp);
  return {};
}

}  // namespace tolvo::objectstore
