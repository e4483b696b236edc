/*
 * Signs a service principal in to Azure Active Directory and keeps the tokens in one table for the
 * whole process. Token() looks its key up in that table and, when nothing fresh is there, posts
 * the form, decodes the reply with ParseTokenReply and stores the result with the time to renew
 * it. One mutex guards the table and is held through the request, so callers that wait for the
 * same key then find the new token.
 */
#include "lib/azure/token.h"

#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/azure/api.h"
#include "lib/digest/sha256.h"
#include "lib/http/http.h"
#include "lib/url/url.h"

namespace tolvo::lib::azure {
namespace {

struct Kept {
  std::string token;
  clock::SteadyTime refresh_at{};
};

// Tokens by a digest of everything that makes them (the secret never kept in clear as a key).
struct TokenTable {
  std::mutex mu;
  std::map<std::string, Kept> kept;
};

TokenTable& Table() {
  // Allocated once and never freed, so the table stays usable even while other static objects are
  // being destroyed at exit.
  static TokenTable* t = new TokenTable();
  return *t;
}

class ServicePrincipalToken final : public TokenSource {
 public:
  // The line breaks between the parts keep neighbours apart: tenant "ab" with client "c" must not
  // share a key with "a" and "bc".
  explicit ServicePrincipalToken(TokenOptions o)
      : options_(std::move(o)),
        key_(digest::Sha256Hex(options_.endpoint + '\n' + options_.tenant + '\n' +
                               options_.client_id + '\n' + options_.client_secret + '\n' +
                               options_.resource)),
        http_(ServiceHttpOptions()) {}

  Result<std::string> Token() const override {
    const clock::Clock& clk = options_.clock ? *options_.clock : clock::DefaultClock();
    auto& t = Table();
    std::lock_guard lock(t.mu);  // one sign-in at a time for all sources
    if (auto it = t.kept.find(key_);
        it != t.kept.end() && clk.SteadyNow() < it->second.refresh_at) {
      return it->second.token;
    }
    // Taken before the request, so that time spent on the network counts against the token's
    // lifetime.
    const auto started = clk.SteadyNow();
    http::Request req;
    req.method = "POST";
    req.url = options_.endpoint + "/" + url::PathEscape(options_.tenant) +
              "/oauth2/token?api-version=1.0";
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = "grant_type=client_credentials&client_id=" + url::QueryEscape(options_.client_id) +
               "&client_secret=" + url::QueryEscape(options_.client_secret) +
               "&resource=" + url::QueryEscape(options_.resource);
    auto resp = http_.Do(req);
    if (!resp) return Fail(Error::Wrap(resp.error(), "cannot get an Azure AD token"));
    if (resp->status != 200) {
      return Fail(
          DecodeJsonError("cannot get an Azure AD token", resp->status, resp->reason, resp->body)
              .err);
    }
    auto reply = ParseTokenReply(resp->body);
    if (!reply) return Fail(Error::Wrap(reply.error(), "cannot get an Azure AD token"));
    // A lifetime of 3600 s gives a renewal 3300 s after the start. With 300 s or less, or none
    // stated, the entry is already stale and the next call signs in again.
    t.kept[key_] = Kept{reply->access_token, started + reply->expires_in - kTokenRefreshMargin};
    return reply->access_token;
  }

 private:
  // Must stay declared before key_, whose initialiser reads it after the constructor's argument
  // has been moved from.
  TokenOptions options_;
  std::string key_;
  http::Client http_;
};

}  // namespace

Result<TokenReply> ParseTokenReply(std::string_view json) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(Error::New("the token reply is not a JSON object"));
  TokenReply r;
  auto token = doc.find("access_token");
  if (token == doc.end() || !token->is_string() || token->get<std::string>().empty()) {
    return Fail(Error::New("the token reply has no access_token"));
  }
  r.access_token = token->get<std::string>();
  auto exp = doc.find("expires_in");
  int64_t seconds = 0;
  if (exp == doc.end()) {
    seconds = 0;
  } else if (exp->is_number_unsigned()) {
    // The cap of 2^30 s, about 34 years, keeps huge values within int64_t.
    seconds = static_cast<int64_t>(std::min<uint64_t>(exp->get<uint64_t>(), 1u << 30));
  } else if (exp->is_string()) {
    const std::string s = exp->get<std::string>();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    // Parsing stops at the first non-digit, so "12x" is caught by the end check, while "-1" parses
    // and is caught by the sign check.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || seconds < 0) {
      return Fail(Error::New("the token reply's expires_in is not a number of seconds"));
    }
    seconds = std::min<int64_t>(seconds, 1 << 30);
  } else {
    return Fail(Error::New("the token reply's expires_in is not a number of seconds"));
  }
  r.expires_in = std::chrono::seconds(seconds);
  return r;
}

Result<TokenSourcePtr> NewServicePrincipalToken(TokenOptions options) {
  if (options.client_id.empty()) return Fail(Error::New("parameter 'clientID' cannot be empty"));
  if (options.client_secret.empty()) return Fail(Error::New("parameter 'secret' cannot be empty"));
  return TokenSourcePtr(std::make_shared<ServicePrincipalToken>(std::move(options)));
}

void ForgetTokens() {
  auto& t = Table();
  std::lock_guard lock(t.mu);
  t.kept.clear();
}

}  // namespace tolvo::lib::azure
