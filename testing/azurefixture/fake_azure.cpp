/*
 * Answers HTTP requests on loopback from one table keyed by method and path, recording each
 * request first. SetMetadata and SetToken are built on On: they register responders that check the
 * request before giving the scripted answer. The token responder adds its token to tokens_, and
 * Handle later looks there before letting a "/subscriptions/" path through, so a client must fetch
 * a token first. The tables are shared between test and server threads under mu_, which Handle
 * releases before it calls a responder.
 */
#include "testing/azurefixture/fake_azure.h"

#include <cstdlib>

#include "lib/url/url.h"

namespace tolvo::testing {

std::map<std::string, std::string> ParseFormBody(const std::string& body) {
  std::map<std::string, std::string> form;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    // Done before unescaping, so that a plus sign sent as "%2B" survives as a plus.
    for (char& c : pair) c = c == '+' ? ' ' : c;
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      auto k = lib::url::PathUnescape(pair.substr(0, eq));
      auto v = lib::url::PathUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
      // A key or value whose escapes cannot be decoded becomes an empty string instead of failing
      // the whole form.
      form[k ? *k : ""] = v ? *v : "";
    }
    start = end + 1;
  }
  return form;
}

FakeAzure::FakeAzure() {
  lib::http::ServerOptions opts;
  opts.threads = 2;
  auto server =
      LoopbackServer::Start(opts, [this](const auto& req, auto& resp) { Handle(req, resp); });
  if (!server) std::abort();
  server_ = std::move(*server);
}

// The handler reads this object's members: serving ends before any of them goes.
FakeAzure::~FakeAzure() { (void)server_->Stop(); }

std::string FakeAzure::Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

void FakeAzure::SetMetadata(const std::string& path, const std::string& json, int status) {
  // The responder owns copies of json and status, as it outlives this call. The scripted status is
  // sent only when the header is exactly "True"; otherwise the answer is 400.
  On("GET", "/metadata/" + path, [json, status](const lib::http::ServerRequest& req) {
    if (req.headers.Get("Metadata") != "True")
      return Reply{400, {}, R"({"error":"Bad request. Required metadata header not specified"})"};
    return Reply{status, {}, json};
  });
}

void FakeAzure::SetToken(const std::string& tenant, const std::string& token,
                         const std::string& expires_in_json) {
  On("POST", "/" + tenant + "/oauth2/token",
     [this, token, expires_in_json](const lib::http::ServerRequest& req) {
       const auto form = ParseFormBody(req.body);
       auto get = [&](const char* k) {
         auto it = form.find(k);
         return it == form.end() ? std::string() : it->second;
       };
       if (get("grant_type") != "client_credentials" || get("client_secret").empty()) {
         return Reply{
             400,
             {},
             R"({"error":"invalid_request","error_description":"AADSTS900144: bad form"})"};
       }
       // The responder takes mu_ itself, which works only because Handle has let go of it by then:
       // std::mutex is not recursive.
       std::lock_guard lock(mu_);
       ++issued_;
       // From here on Handle accepts this token. Handing out the same token twice counts as two
       // issues but stays one entry in the set.
       tokens_.insert(token);
       return Reply{200,
                    {},
                    R"({"token_type":"Bearer","access_token":")" + token + R"(","expires_in":)" +
                        expires_in_json + "}"};
     });
}

int FakeAzure::TokensIssued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

void FakeAzure::On(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(mu_);
  // A second registration for the same method and path replaces the first, so a test can change an
  // answer midway.
  routes_[method + " " + path] = std::move(responder);
}

std::vector<lib::http::ServerRequest> FakeAzure::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeAzure::Calls() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.method + " " + r.path);
  return out;
}

void FakeAzure::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeAzure::Handle(const lib::http::ServerRequest& req, lib::http::ServerResponse& resp) {
  Responder responder;
  bool authorised = true;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    auto it = routes_.find(req.method + " " + req.path);
    if (it != routes_.end()) responder = it->second;
    if (req.path.rfind("/subscriptions/", 0) == 0) {
      const std::string auth = req.headers.Get("Authorization");
      // "Bearer " is 7 characters, so "Bearer token-1" looks up "token-1". The prefix test comes
      // first and keeps substr from throwing on a shorter field.
      authorised = auth.rfind("Bearer ", 0) == 0 && tokens_.count(auth.substr(7)) > 0;
    }
  }
  resp.content_type = "application/json; charset=utf-8";
  // Tested before the route, so an unknown path under "/subscriptions/" gives 401 without a valid
  // token and 404 with one.
  if (!authorised) {
    resp.status = 401;
    resp.body = R"({"error":{"code":"AuthenticationFailed","message":"Authentication failed."}})";
    return;
  }
  if (!responder) {
    resp.status = 404;
    resp.body = R"({"error":{"code":"ResourceNotFound","message":"The resource was not found."}})";
    return;
  }
  // Called on the copy taken under the lock, so a responder may itself call On, even for its own
  // route.
  Reply r = responder(req);
  resp.status = r.status;
  resp.headers = r.headers;
  resp.body = r.body;
}

}  // namespace tolvo::testing
