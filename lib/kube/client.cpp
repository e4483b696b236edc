// Requests to the API server over lib/http, and the decoding of Status answers.
#include <nlohmann/json.hpp>

#include <string>

#include "lib/http/http.h"
#include "lib/kube/kube.h"

namespace tolvo::lib::kube {

// Defined here so that kube.h needs no HTTP header; the client holds it through a pointer to an
// incomplete type.
struct Client::Impl {
  std::unique_ptr<http::Client> http;
};

namespace {

using nlohmann::json;

// The text the Kubernetes client gives for an answer without a Status object.
std::string GenericText(int code, std::string_view body) {
  // Codes with a fixed text are settled first, 504 among them, so the branch for 500 and above
  // handles the other server errors. Whatever is left, such as 302 or 418, gets a text with the
  // number in it.
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 409: return "the server reported a conflict";
    case 415: return "the server has rejected our request due to an unsupported content type";
    case 422: return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default: break;
  }
  if (code >= 500) {
    // Quotes at most 256 bytes so that a long error page does not flood the message. A 503 with
    // the body "busy" gives: an error on the server ("busy") has prevented the request from
    // succeeding.
    std::string shown(body.substr(0, 256));
    return "an error on the server (\"" + shown + "\") has prevented the request from succeeding";
  }
  return "the server responded with the status code " + std::to_string(code) +
         " but did not return more information";
}

// Starts from the HTTP status and an empty message, then lets a Status object in the body replace
// either one. Each field is taken on its own, so a Status with a code but no message still gets a
// generic text.
Error StatusError(int http_status, const std::string& body) {
  int code = http_status;
  std::string message;
  // A body that is not JSON, such as a proxy's HTML page, makes the parser throw, as does a "kind"
  // that is not a string. Both are swallowed because the HTTP status alone is enough for a useful
  // error.
  try {
    json j = json::parse(body);
    if (j.is_object() && j.value("kind", "") == "Status") {
      if (j.contains("message") && j["message"].is_string())
        message = j["message"].get<std::string>();
      // A code of 0 means that none was set, so the HTTP status stays.
      if (j.contains("code") && j["code"].is_number_integer() && j["code"].get<int>() != 0)
        code = j["code"].get<int>();
    }
  } catch (const std::exception&) {
  }
  // Must follow the parsing: the text is picked by the final code, which may come from the Status
  // object and not from the HTTP answer.
  if (message.empty()) message = GenericText(code, body);
  Error err = Error::New(message).WithCode(code);
  // The kinds let callers test for a missing object or a refusal without knowing HTTP codes. They
  // too follow the final code.
  if (code == 404) err = err.WithKind(errors::kNotExist);
  if (code == 401 || code == 403) err = err.WithKind(errors::kPermission);
  return err;
}

}  // namespace

// Gives 0 both for no error and for an error without a code, such as a transport failure, so 0
// must not be read as success.
int StatusCode(const Error& err) { return err ? err.Code().value_or(0) : 0; }
// Looks at the code and not at the kind: the error GetNode makes for an answer without an object
// has kind kNotExist but no code, and gives false here.
bool IsNotFound(const Error& err) { return StatusCode(err) == 404; }
bool IsForbidden(const Error& err) { return StatusCode(err) == 403; }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a/b c" gives
// "a%2Fb%20c": the slash is escaped, so a name stays one segment. A percent sign is escaped as
// well, so the input must not be escaped already.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes from 0x80 up positive; as a signed char, c >> 4 could be a
  // negative index into hex.
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string ResourcePath(std::string_view group, std::string_view version,
                         std::string_view resource, std::string_view name) {
  // The fallback to "v1" applies to the core group alone; a named group needs its version from the
  // caller. Group, version and resource go in unescaped.
  std::string p = group.empty() ? "/api/" + std::string(version.empty() ? "v1" : version)
                                : "/apis/" + std::string(group) + "/" + std::string(version);
  p += "/";
  p += resource;
  // Without a name the path ends at the collection, which is what Create posts to.
  if (!name.empty()) p += "/" + PathEscape(name);
  return p;
}

std::string RedactURL(std::string_view url) {
  std::string u(url);
  // The query and fragment go first, so a "/" or "@" inside them cannot mislead the search for the
  // host below.
  if (auto q = u.find_first_of("?#"); q != std::string::npos) u.erase(q);
  const size_t scheme = u.find("://");
  const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t host_end = u.find('/', host_start);
  const size_t at = u.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
  if (at != std::string::npos && at >= host_start) u.erase(host_start, at + 1 - host_start);
  return u;
}

Client::Client(RestConfig config, std::unique_ptr<Impl> impl)
    : config_(std::move(config)), impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(const RestConfig& config) {
  if (config.host.empty()) return Fail(Error::New("kubernetes client: no server given"));
  // RedactURL serves as the test: if it would remove anything, the URL is refused. The error
  // leaves the URL out, since it may hold a password.
  if (RedactURL(config.host) != config.host)
    return Fail(
        Error::New("kubernetes client: the server URL must not carry user information or a query"));
  if (config.host.rfind("https://", 0) != 0 && config.host.rfind("http://", 0) != 0)
    return Fail(
        Error::New("kubernetes client: the server URL must start with https:// or http://"));
  http::ClientOptions opts;
  opts.tls.root_ca_pem = config.ca_pem;
  opts.tls.client_cert_pem = config.cert_pem;
  opts.tls.client_key_pem = config.key_pem;
  opts.tls.verify = config.insecure ? http::Verify::kNone : http::Verify::kFull;
  opts.connect_timeout = config.connect_timeout;
  opts.total_timeout = config.timeout;
  opts.low_speed_time = config.timeout;
  // 16 << 20 is 16777216 bytes, or 16 MiB, the limit for one answer's body.
  opts.max_body_bytes = 16 << 20;
  opts.user_agent = config.user_agent;
  opts.max_idle_connections = 2;
  auto impl = std::make_unique<Impl>();
  impl->http = std::make_unique<http::Client>(std::move(opts));
  RestConfig kept = config;
  while (!kept.host.empty() && kept.host.back() == '/') kept.host.pop_back();
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Client>(new Client(std::move(kept), std::move(impl)));
}

Result<Response> Client::Do(const Request& req) const {
  http::Request r;
  r.method = req.verb;
  // Plain joining: the path must start with "/" and be escaped already, as ResourcePath does for
  // names.
  r.url = config_.host + req.path;
  r.headers.Add("Accept", "application/json");
  if (!req.content_type.empty()) r.headers.Add("Content-Type", req.content_type);
  if (!config_.bearer_token.empty())
    r.headers.Add("Authorization", "Bearer " + config_.bearer_token);
  r.body = req.body;
  auto resp = impl_->http->Do(r);
  if (!resp) return Fail(resp.error());
  // Redirects that arrive here count as failures too, since anything outside 200 to 299 goes
  // through StatusError.
  if (resp->status < 200 || resp->status > 299) return Fail(StatusError(resp->status, resp->body));
  return Response{resp->status, std::move(resp->body)};
}

Result<Node> Client::GetNode(const std::string& name) const {
  auto resp = Do({"GET", ResourcePath("", "v1", "nodes", name), "", ""});
  if (!resp) return Fail(resp.error());
  Node node;
  // The body is moved before it is parsed, so raw keeps the exact text and the catch block can
  // look at it.
  node.raw = std::move(resp->body);
  try {
    json j = json::parse(node.raw);
    // The text "null" is valid JSON but not an object. An empty body makes the parser throw
    // instead and gets the same error in the catch block.
    if (!j.is_object())
      return Fail(Error::New("Node " + name + " not found").WithKind(errors::kNotExist));
    if (auto md = j.find("metadata"); md != j.end() && md->is_object()) {
      // A missing name leaves the field empty, but one that is not a string throws and ends as a
      // decoding error. Labels and conditions of the wrong type are merely skipped.
      node.name = md->value("name", "");
      if (auto labels = md->find("labels"); labels != md->end() && labels->is_object())
        for (auto& [k, v] : labels->items())
          if (v.is_string()) node.labels[k] = v.get<std::string>();
    }
    if (auto st = j.find("status"); st != j.end() && st->is_object())
      if (auto conds = st->find("conditions"); conds != st->end() && conds->is_array())
        for (auto& c : *conds)
          if (c.is_object() && c.contains("type") && c["type"].is_string())
            node.condition_types.push_back(c["type"].get<std::string>());
  } catch (const std::exception&) {
    if (node.raw.empty())
      return Fail(Error::New("Node " + name + " not found").WithKind(errors::kNotExist));
    return Fail(Error::New("decoding Node " + name + ": not valid JSON"));
  }
  return node;
}

Error Client::PatchNodeStatus(const std::string& name, const std::string& patch) const {
  // "/status" is added after ResourcePath has escaped the name; passed as part of the name, its
  // slash would become %2F.
  auto resp =
      Do({"PATCH", ResourcePath("", "v1", "nodes", name) + "/status", kStrategicMergePatch, patch});
  return resp ? Error() : resp.error();
}

Result<std::string> Client::Get(std::string_view group, std::string_view version,
                                std::string_view resource, std::string_view name) const {
  auto resp = Do({"GET", ResourcePath(group, version, resource, name), "", ""});
  if (!resp) return Fail(resp.error());
  return std::move(resp->body);
}

Error Client::Create(std::string_view group, std::string_view version, std::string_view resource,
                     const std::string& body) const {
  // The path carries no name; the object's name has to be in the body.
  auto resp = Do({"POST", ResourcePath(group, version, resource), kJSONContentType, body});
  return resp ? Error() : resp.error();
}

Error Client::Patch(std::string_view group, std::string_view version, std::string_view resource,
                    std::string_view name, const std::string& patch_type,
                    const std::string& body) const {
  // The patch type is sent as the Content-Type, which tells the server how to apply the body, so
  // the two must match.
  auto resp = Do({"PATCH", ResourcePath(group, version, resource, name), patch_type, body});
  return resp ? Error() : resp.error();
}

Error Client::Delete(std::string_view group, std::string_view version, std::string_view resource,
                     std::string_view name) const {
  // The name must not be empty: ResourcePath would drop the segment and the request would address
  // the whole collection.
  auto resp = Do({"DELETE", ResourcePath(group, version, resource, name), "", ""});
  return resp ? Error() : resp.error();
}

}  // namespace tolvo::lib::kube
