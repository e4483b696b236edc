/*
 * Gets access tokens and uses them to call the metadata server, the Compute Engine API and the
 * Cloud Storage API over HTTP. DefaultTokenSource picks a credential source, whose AccessToken
 * answers from a cached token or fetches a new one; the Compute and Storage clients ask it for a
 * token before a request. Replies go through the Parse functions, which turn JSON text into plain
 * structs, while a refused API call becomes an Error through DecodeErrorReply. Uploads run through
 * an ObjectWriter: Write comes first and may already send part of the content, and Close sends the
 * rest and returns the stored object.
 */
#include "lib/gcp/gcp.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "lib/gofmt/gofmt.h"
#include "lib/ossl/ossl.h"
#include "lib/url/url.h"

namespace tolvo::lib::gcp {

using nlohmann::json;

namespace {

// An injected lookup replaces the process environment entirely. An unset variable gives nullopt
// and one set to nothing gives an empty string, which is why callers test for both.
std::optional<std::string> Env(const Getenv& getenv, const char* name) {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Parses without exceptions. Malformed text and valid JSON that is not an object both come back as
// a null json, so callers need the one check, is_object().
json ParseObject(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return json();
  return doc;
}

// A missing key and a value of another type both read as "", so a caller cannot tell them apart
// and treats empty as absent.
std::string Text(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON number, or a decimal string (how Google's APIs send 64-bit values).
std::optional<int64_t> Int(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  // Fractional numbers are not integers to the JSON library, even 3599.0, and fall through to
  // nullopt.
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole string has to be a number that fits: "3599" gives 3599, while "12abc", "" and a
    // value beyond 64 bits give nullopt.
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return std::nullopt;
}

// Limits shared by the token endpoint requests and both API clients. The body limit therefore also
// applies to StorageClient::Read, whose reply is the object itself.
http::ClientOptions ApiOptions() {
  return http::ServiceClientOptions({.connect_timeout = kApiConnectTimeout,
                                     .total_timeout = kApiTimeout,
                                     .max_body_bytes = kMaxReplyBytes});
}

Error FromApi(int status, const http::Response& resp) {
  return DecodeErrorReply(status, resp.Status(), resp.body).err;
}

// The value for an Authorization header. Without a token source it succeeds with an empty string,
// and callers then leave the header out and send the request unauthenticated.
Result<std::string> Authorization(const TokenSourcePtr& tokens) {
  if (!tokens) return std::string();
  auto t = tokens->AccessToken();
  if (!t) return Fail(t.error());
  return "Bearer " + *t;
}

// The token of a token endpoint for a form body; the body carries secrets and is never part
// of an error.
Result<Token> PostForTokenReply(const http::Client& client, const std::string& uri,
                                const std::string& form, const clock::Clock& clk) {
  http::Request req;
  req.method = "POST";
  req.url = uri;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form;
  auto resp = client.Do(req);
  if (!resp) return Fail(Error::Wrap(resp.error(), "cannot fetch an access token"));
  if (resp->status != 200) {
    // The reply of a refused grant names the error only ({"error": "invalid_grant", ...}).
    json doc = ParseObject(resp->body);
    std::string why = doc.is_object() ? Text(doc, "error") : "";
    // The server's text is cut to 100 bytes and quoted with %q, which keeps the message short and
    // on one line.
    return Fail(Error::New(
        "cannot fetch an access token: status " + resp->Status() +
        (why.empty() ? "" : " (" + lib::gofmt::Sprintf("%q", why.substr(0, 100)) + ")")));
  }
  // The steady clock is read after the reply has arrived, so the token's lifetime counts from
  // receipt.
  return ParseTokenReply(resp->body, clk.SteadyNow());
}

// Keeps one token and leaves it to the derived class to obtain a new one through Fetch. The lock
// is held during Fetch, so concurrent callers wait for a single request and then share its token.
// Fetch must not call AccessToken, since the mutex is not recursive.
class CachedSource : public TokenSource {
 public:
  explicit CachedSource(const clock::Clock* clk) : clock_(clk) {}
  Result<std::string> AccessToken() override {
    std::lock_guard lock(mu_);
    const auto now = Clock().SteadyNow();
    // A token is given up before it expires so that it does not lapse while a request is under
    // way. With a margin of 60 s, say, a token expiring at second 3600 is reused up to second
    // 3540, and from then on a new one is fetched.
    if (!token_.access_token.empty() && now + kTokenRefreshMargin < token_.expiry)
      return token_.access_token;
    auto t = Fetch();
    if (!t) return Fail(t.error());
    // Reached on success alone: a failed fetch leaves token_ as it was, and the next call tries
    // again.
    token_ = std::move(*t);
    return token_.access_token;
  }

 protected:
  virtual Result<Token> Fetch() = 0;
  // Read on each use. A null clock_ means the default clock.
  const clock::Clock& Clock() const { return clock_ ? *clock_ : clock::DefaultClock(); }
  http::Client http_{ApiOptions()};

 private:
  // Not owned: a clock passed in has to outlive the source.
  const clock::Clock* clock_;
  // Guards token_.
  std::mutex mu_;
  Token token_;
};

class MetadataTokenSource final : public CachedSource {
 public:
  MetadataTokenSource(std::string base, const clock::Clock* clk)
      : CachedSource(clk), md_(std::move(base)) {}
  Result<Token> Fetch() override {
    // This request names no scopes, so those given to DefaultTokenSource have no effect on a token
    // from the metadata server.
    auto body = md_.Get("instance/service-accounts/default/token");
    if (!body) return Fail(body.error());
    return ParseTokenReply(*body, Clock().SteadyNow());
  }

 private:
  MetadataClient md_;
};

// Trades a freshly signed assertion for an access token at every fetch; no assertion is kept
// between fetches.
class ServiceAccountSource final : public CachedSource {
 public:
  ServiceAccountSource(ServiceAccountKey key, std::vector<std::string> scopes,
                       const clock::Clock* clk)
      : CachedSource(clk), key_(std::move(key)), scopes_(std::move(scopes)) {}
  Result<Token> Fetch() override {
    // The assertion carries epoch seconds and needs the wall clock, whereas the expiry of the
    // cached token runs on the steady clock and is not moved by clock changes.
    auto assertion = SignAssertion(key_, scopes_, Clock().Now());
    if (!assertion) return Fail(assertion.error());
    return PostForTokenReply(
        http_, key_.token_uri,
        "grant_type=" + url::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
            "&assertion=" + url::QueryEscape(*assertion),
        Clock());
  }

 private:
  ServiceAccountKey key_;
  std::vector<std::string> scopes_;
};

// Trades a long-lived refresh token for access tokens. The same refresh token is sent each time,
// as ParseTokenReply reads no replacement from the reply.
class AuthorizedUserSource final : public CachedSource {
 public:
  AuthorizedUserSource(std::string id, std::string secret, std::string refresh, std::string uri,
                       const clock::Clock* clk)
      : CachedSource(clk),
        id_(std::move(id)),
        secret_(std::move(secret)),
        refresh_(std::move(refresh)),
        uri_(std::move(uri)) {}
  Result<Token> Fetch() override {
    // Each value is escaped on its own, because a raw & or = inside a secret would split the form
    // into other fields.
    return PostForTokenReply(http_, uri_,
                             "grant_type=refresh_token&client_id=" + url::QueryEscape(id_) +
                                 "&client_secret=" + url::QueryEscape(secret_) +
                                 "&refresh_token=" + url::QueryEscape(refresh_),
                             Clock());
  }

 private:
  std::string id_, secret_, refresh_, uri_;
};

constexpr const char* kDefaultTokenURI = "https://oauth2.googleapis.com/token";

}  // namespace

std::string MetadataBaseURL(const Getenv& getenv) {
  auto host = Env(getenv, "GCE_METADATA_HOST");
  return "http://" + (host && !host->empty() ? *host : std::string(kDefaultMetadataHost));
}

namespace {
// Carries the HTTP status along with an Error, so that ReplyStatus can return it without reading
// the message text.
struct ReplyStatusDetail : errors::Detail {
  explicit ReplyStatusDetail(int s) : status(s) {}
  int status;
};
}  // namespace

// Gives 0 for an error without that detail, such as a request that got no reply at all.
int ReplyStatus(const Error& err) {
  const auto* d = err.As<ReplyStatusDetail>();
  return d != nullptr ? d->status : 0;
}

// Builds the error of a refused call from the JSON "error" object when there is one, and from the
// status line otherwise. A 403 whose body is {"error": {"code": 403, "message": "denied"}} reads
// "googleapi: Error 403: denied".
ApiError DecodeErrorReply(int status, std::string_view status_line, std::string_view body) {
  json doc = ParseObject(body);
  std::string message;
  int code = status;
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_object()) {
      message = Text(*it, "message");
      // The code in the body changes the message text alone; the error's kind and its status
      // detail follow the HTTP status. Values outside 1 to 999 are ignored.
      if (auto c = Int(*it, "code"); c && *c > 0 && *c < 1000) code = static_cast<int>(*c);
    }
  }
  if (message.empty()) message = std::string(status_line);
  // Bounds the text taken from the reply to 1000 bytes.
  if (message.size() > 1000) message = message.substr(0, 1000);
  Error err = Error::New(lib::gofmt::Sprintf("googleapi: Error %d: %s", code, message));
  // Lets callers recognise a missing resource by the error's kind.
  if (status == 404) err = err.WithKind(errors::kNotExist);
  err = err.WithDetail(std::make_shared<ReplyStatusDetail>(status));
  return {status, err};
}

// ---------------------------------------------------------------------------------------------
// Metadata

namespace {
http::ClientOptions MetadataOptions() {
  // The metadata server is link-local: never reached through a proxy.
  return http::ServiceClientOptions({.connect_timeout = kMetadataConnectTimeout,
                                     .total_timeout = kMetadataTimeout,
                                     .max_body_bytes = 1 << 20,
                                     .link_local = true});
}

// Demands exactly one such header with exactly this value; a repeated header fails the test even
// if both values are right.
bool FromMetadataServer(const http::Response& resp) {
  const auto flavors = resp.headers.Values("Metadata-Flavor");
  return flavors.size() == 1 && flavors[0] == "Google";
}
}  // namespace

MetadataClient::MetadataClient(std::string base_url)
    : base_(std::move(base_url)), http_(MetadataOptions()) {}

// The path is relative to computeMetadata/v1/ and has no leading slash. It is put into the URL
// unescaped.
Result<std::string> MetadataClient::Get(std::string_view path) const {
  // The metadata server refuses requests that lack this header.
  auto resp = http_.Get(base_ + "/computeMetadata/v1/" + std::string(path),
                        {{"Metadata-Flavor", "Google"}});
  if (!resp) return Fail(Error::Wrap(resp.error(), "metadata: cannot read " + std::string(path)));
  // Tested before the status, so that a 404 from some other server that answers at this address is
  // not taken for a missing metadata entry.
  if (!FromMetadataServer(*resp)) {
    return Fail(Error::New("metadata: cannot read " + std::string(path) + ": status " +
                           resp->Status() +
                           " without \"Metadata-Flavor: Google\": not the metadata server"));
  }
  if (resp->status != 200) {
    return Fail(
        Error::New("metadata: cannot read " + std::string(path) + ": status " + resp->Status())
            .WithKind(resp->status == 404 ? errors::kNotExist : errors::kNone));
  }
  return std::move(resp->body);
}

// A probe that accepts any status, as the flavor header alone shows who answered. A transport
// failure simply gives false.
bool MetadataClient::Reachable() const {
  http::Request req;
  req.url = base_ + "/";
  // The whole request gets no more than the time otherwise allowed for connecting, which keeps the
  // probe short where there is no metadata server.
  req.total_timeout = std::chrono::duration_cast<http::Millis>(kMetadataConnectTimeout);
  req.max_body_bytes = 1 << 16;
  auto resp = http_.Do(req);
  return resp && FromMetadataServer(*resp);
}

// ---------------------------------------------------------------------------------------------
// Tokens

Result<Token> ParseTokenReply(std::string_view body, clock::SteadyTime now) {
  json doc = ParseObject(body);
  if (!doc.is_object()) return Fail(Error::New("token reply is not a JSON object"));
  Token t;
  t.access_token = Text(doc, "access_token");
  if (t.access_token.empty()) return Fail(Error::New("token reply has no access_token"));
  auto expires = Int(doc, "expires_in");
  // A token without a positive lifetime would count as expired at once and be fetched again on
  // every call, so it is refused here.
  if (!expires || *expires <= 0) return Fail(Error::New("token reply has no valid expires_in"));
  // The cap of 365 days keeps the addition within the clock's range: a huge expires_in, turned
  // into the clock's finer ticks, would overflow. A usual value such as 3599 passes unchanged.
  t.expiry = now + std::chrono::seconds(std::min<int64_t>(*expires, 365LL * 24 * 3600));
  return t;
}

// Checks the presence of the fields but does not parse the key: a malformed PEM text shows up
// later, in SignAssertion, at the first token fetch. private_key_id may be missing.
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view text) {
  json doc = ParseObject(text);
  if (!doc.is_object()) return Fail(Error::New("credentials file is not a JSON object"));
  if (Text(doc, "type") != "service_account")
    return Fail(Error::New("credentials file is not of type service_account"));
  ServiceAccountKey k{Text(doc, "client_email"), Text(doc, "private_key"),
                      Text(doc, "private_key_id"), Text(doc, "token_uri")};
  if (k.client_email.empty() || k.private_key_pem.empty()) {
    return Fail(Error::New("service account credentials lack client_email or private_key"));
  }
  // Filled in here because the address is used twice, as the target of the token request and as
  // the assertion's "aud" claim.
  if (k.token_uri.empty()) k.token_uri = kDefaultTokenURI;
  return k;
}

// The form JWT requires: URL-safe alphabet and no padding, so one byte becomes two characters
// instead of four.
std::string Base64URL(std::string_view bytes) {
  return base64::Encode(bytes, {.alphabet = base64::Alphabet::kURL, .pad = false});
}

Result<std::string> Base64Decode(std::string_view text) {
  // The limit is on the encoded text: 1 MiB of it, which decodes to about 768 KiB, is still
  // accepted.
  if (text.size() > (1u << 20)) return Fail(Error::New("illegal base64 data"));
  return base64::Decode(text);
}

std::string PathEscape(std::string_view s) { return url::PathEscape(s); }

// Builds a JWT, header.claims.signature, each part in Base64URL. It touches no network, and the
// caller supplies the time, so the claims depend on the arguments alone.
Result<std::string> SignAssertion(const ServiceAccountKey& key,
                                  const std::vector<std::string>& scopes,
                                  std::chrono::system_clock::time_point now) {
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // The key id is optional, and an empty one is left out rather than sent as an empty "kid".
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  std::string scope;
  // The scopes form one string separated by spaces: "a" and "b" become "a b".
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json claims = {{"iss", key.client_email},
                 {"scope", scope},
                 {"aud", key.token_uri},
                 {"iat", iat},
                 {"exp", iat + kAssertionLifetime.count()}};
  // These exact bytes are both signed and sent. Serialising the JSON again for the result could
  // change them and invalidate the signature.
  const std::string input = Base64URL(header.dump()) + "." + Base64URL(claims.dump());

  // The BIO reads the key text in place without copying it, so the text has to stay alive and
  // unchanged until the key is parsed.
  ossl::BioPtr bio(
      BIO_new_mem_buf(key.private_key_pem.data(), static_cast<int>(key.private_key_pem.size())));
  ossl::PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The header promises RS256, so a key of another kind, such as an elliptic curve key, is refused
  // even if it parses.
  if (!pkey || EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return Fail(Error::New("service account private_key is not an RSA private key in PEM form"));
  }
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // With a null output buffer the sign call computes nothing and just reports how much room the
  // signature may need.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Fail(Error::New("cannot sign the service account assertion"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Fail(Error::New("cannot sign the service account assertion"));
  }
  // The first length is an upper bound and the second call sets the real one; leftover zero bytes
  // would spoil the signature. For a 2048-bit key it is 256 bytes, or 342 characters once encoded.
  sig.resize(len);
  return input + "." + Base64URL(sig);
}

// Looks for credentials in a fixed order: the file named by the environment variable, then the
// gcloud file under HOME, then the metadata server. No request is made here, so a refused
// credential or an unreachable server shows up at the first AccessToken.
Result<TokenSourcePtr> DefaultTokenSource(const std::vector<std::string>& scopes,
                                          CredentialOptions options) {
  std::string path;
  if (auto p = Env(options.getenv, "GOOGLE_APPLICATION_CREDENTIALS"); p && !p->empty()) {
    // A file named by the variable is used without a fallback: if it cannot be opened, the result
    // is an error and not the next source.
    path = *p;
  } else if (auto home = Env(options.getenv, "HOME"); home && !home->empty()) {
    const std::string well_known = *home + "/.config/gcloud/application_default_credentials.json";
    // The well-known file is optional, so it counts only when it can be opened.
    if (std::ifstream(well_known).good()) path = well_known;
  }
  if (path.empty()) {
    // An address given in the options wins over the environment.
    std::string base = options.metadata_base_url.empty() ? MetadataBaseURL(options.getenv)
                                                         : options.metadata_base_url;
    return TokenSourcePtr(std::make_shared<MetadataTokenSource>(std::move(base), options.clock));
  }
  std::ifstream in(path);
  if (!in) return Fail(Error::FromErrno(errno, "open", path));
  std::stringstream ss;
  ss << in.rdbuf();
  // The size is checked before the text is parsed; exactly 1 MiB is still accepted.
  if (ss.str().size() > (1u << 20))
    return Fail(Error::New("credentials file " + path + " is too large"));
  json doc = ParseObject(ss.str());
  // Text that is not a JSON object yields an empty type and ends at the unknown credential type
  // error below.
  const std::string type = doc.is_object() ? Text(doc, "type") : "";
  if (type == "service_account") {
    auto key = ParseServiceAccountKey(ss.str());
    if (!key) return Fail(Error::Wrap(key.error(), "credentials file " + path));
    return TokenSourcePtr(
        std::make_shared<ServiceAccountSource>(std::move(*key), scopes, options.clock));
  }
  if (type == "authorized_user") {
    const std::string id = Text(doc, "client_id"), secret = Text(doc, "client_secret"),
                      refresh = Text(doc, "refresh_token");
    // All three are needed for the refresh request, so a gap is reported now instead of as a
    // refused grant later.
    if (id.empty() || secret.empty() || refresh.empty()) {
      return Fail(Error::New("credentials file " + path +
                             ": authorized_user lacks client_id, client_secret or refresh_token"));
    }
    std::string uri = Text(doc, "token_uri");
    return TokenSourcePtr(std::make_shared<AuthorizedUserSource>(
        id, secret, refresh, uri.empty() ? kDefaultTokenURI : uri, options.clock));
  }
  return Fail(Error::New("credentials file " + path + ": unknown credential type " +
                         lib::gofmt::Sprintf("%q", type)));
}

// ---------------------------------------------------------------------------------------------
// Compute Engine

Result<Instance> ParseInstance(std::string_view text) {
  json doc = ParseObject(text);
  if (!doc.is_object()) return Fail(Error::New("instance reply is not a JSON object"));
  Instance in;
  in.name = Text(doc, "name");
  if (auto d = doc.find("disks"); d != doc.end() && d->is_array()) {
    for (const auto& e : *d) {
      // Entries that are not objects are skipped, while an object lacking a field is kept with an
      // empty string for it.
      if (e.is_object()) in.disks.push_back({Text(e, "deviceName"), Text(e, "source")});
    }
  }
  if (auto l = doc.find("labels"); l != doc.end() && l->is_object()) {
    // The JSON library keeps object keys sorted, so the labels come out in key order.
    for (auto it = l->begin(); it != l->end(); ++it) {
      if (it->is_string()) in.labels.emplace_back(it.key(), it->get<std::string>());
    }
  }
  // Takes the address of the first interface and ignores any further ones.
  if (auto n = doc.find("networkInterfaces");
      n != doc.end() && n->is_array() && !n->empty() && (*n)[0].is_object()) {
    in.network_ip = Text((*n)[0], "networkIP");
  }
  return in;
}

// The self_link read here is what AttachDisk sends as the disk's source.
Result<Disk> ParseDisk(std::string_view text) {
  json doc = ParseObject(text);
  if (!doc.is_object()) return Fail(Error::New("disk reply is not a JSON object"));
  return Disk{Text(doc, "name"), Text(doc, "selfLink")};
}

Result<Operation> ParseOperation(std::string_view text) {
  json doc = ParseObject(text);
  if (!doc.is_object()) return Fail(Error::New("operation reply is not a JSON object"));
  Operation op;
  if (auto it = doc.find("id"); it != doc.end()) {
    // The id is an unsigned 64-bit value and bypasses Int, which would reject a string above the
    // signed maximum, such as "18446744073709551615".
    if (it->is_number_unsigned()) {
      op.id = it->get<uint64_t>();
    } else if (it->is_string()) {
      const std::string s = it->get<std::string>();
      (void)std::from_chars(s.data(), s.data() + s.size(), op.id);
    }
  }
  op.name = Text(doc, "name");
  op.operation_type = Text(doc, "operationType");
  op.status = Text(doc, "status");
  op.progress = Int(doc, "progress").value_or(0);
  const int64_t code = Int(doc, "httpErrorStatusCode").value_or(0);
  // Keeps a plausible status such as 409. Anything outside 1 to 999 becomes 0, the same as no
  // status, which also makes the narrowing cast lossless.
  op.http_error_status_code = code > 0 && code < 1000 ? static_cast<int>(code) : 0;
  if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
    if (auto list = e->find("errors"); list != e->end() && list->is_array()) {
      // An entry without a message still adds an empty string, so the list is non-empty whenever
      // the operation reported an error.
      for (const auto& entry : *list)
        op.error_messages.push_back(entry.is_object() ? Text(entry, "message") : "");
    }
  }
  // The name is what GetZoneOperation asks for, so an operation without one could not be followed
  // up.
  if (op.name.empty()) return Fail(Error::New("operation reply has no name"));
  return op;
}

ComputeClient::ComputeClient(ComputeOptions options)
    : options_(std::move(options)), http_(ApiOptions()) {}

// Sends one request and returns the body of a 2xx reply. The path is appended to the endpoint as
// it is, so callers escape its parts beforehand. An empty body means no body and no Content-Type.
Result<std::string> ComputeClient::Call(const std::string& method, const std::string& path,
                                        const std::string& body) const {
  auto auth = Authorization(options_.tokens);
  if (!auth) return Fail(auth.error());
  http::Request req;
  req.method = method;
  req.url = options_.endpoint + path;
  if (!auth->empty()) req.headers.Set("Authorization", *auth);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  auto resp = http_.Do(req);
  if (!resp) return Fail(resp.error());
  // Refusals carry the HTTP status for ReplyStatus; the transport errors returned above do not
  // come from a reply.
  if (resp->status < 200 || resp->status > 299) return Fail(FromApi(resp->status, *resp));
  return std::move(resp->body);
}

namespace {
// Each name is escaped separately, because it has to remain a single path segment.
std::string ZonePath(const std::string& project, const std::string& zone) {
  return "/projects/" + PathEscape(project) + "/zones/" + PathEscape(zone);
}
}  // namespace

Result<Instance> ComputeClient::GetInstance(const std::string& project, const std::string& zone,
                                            const std::string& name) const {
  auto body = Call("GET", ZonePath(project, zone) + "/instances/" + PathEscape(name), "");
  if (!body) return Fail(body.error());
  return ParseInstance(*body);
}

Result<Disk> ComputeClient::GetDisk(const std::string& project, const std::string& zone,
                                    const std::string& name) const {
  auto body = Call("GET", ZonePath(project, zone) + "/disks/" + PathEscape(name), "");
  if (!body) return Fail(body.error());
  return ParseDisk(*body);
}

// The result is an operation that may still be running when this returns; its name can be passed
// to GetZoneOperation to follow it.
Result<Operation> ComputeClient::AttachDisk(const std::string& project, const std::string& zone,
                                            const std::string& instance, const Disk& disk) const {
  // The disk's name doubles as its deviceName, the field ParseInstance reads back, so an attached
  // disk can be found by name in the instance.
  json attached = {{"deviceName", disk.name}, {"source", disk.self_link}, {"mode", "READ_WRITE"}};
  auto body =
      Call("POST", ZonePath(project, zone) + "/instances/" + PathEscape(instance) + "/attachDisk",
           attached.dump());
  if (!body) return Fail(body.error());
  return ParseOperation(*body);
}

Result<Operation> ComputeClient::GetZoneOperation(const std::string& project,
                                                  const std::string& zone,
                                                  const std::string& name) const {
  auto body = Call("GET", ZonePath(project, zone) + "/operations/" + PathEscape(name), "");
  if (!body) return Fail(body.error());
  return ParseOperation(*body);
}

// ---------------------------------------------------------------------------------------------
// Cloud Storage

Result<StorageObject> ParseStorageObject(std::string_view text) {
  json doc = ParseObject(text);
  if (!doc.is_object()) return Fail(Error::New("object reply is not a JSON object"));
  StorageObject o;
  o.name = Text(doc, "name");
  // These 64-bit values arrive as decimal strings, which Int accepts. A missing or unreadable one
  // becomes 0.
  o.size = Int(doc, "size").value_or(0);
  o.generation = Int(doc, "generation").value_or(0);
  o.md5_hash = Text(doc, "md5Hash");
  // A missing time leaves the field at its default, but one that is present and unreadable fails
  // the whole object.
  if (const std::string updated = Text(doc, "updated"); !updated.empty()) {
    auto t = lib::gofmt::ParseRFC3339(updated);
    if (!t)
      return Fail(
          Error::New("object " + lib::gofmt::Sprintf("%q", o.name) + " has a bad updated time"));
    o.updated = *t;
  }
  if (o.name.empty()) return Fail(Error::New("object reply has no name"));
  return o;
}

// Reads one page of a listing. A page without items is valid and may still carry a token for the
// next page.
Result<ObjectPage> ParseObjectPage(std::string_view text) {
  json doc = ParseObject(text);
  if (!doc.is_object()) return Fail(Error::New("listing reply is not a JSON object"));
  ObjectPage page;
  page.next_page_token = Text(doc, "nextPageToken");
  if (auto items = doc.find("items"); items != doc.end() && items->is_array()) {
    for (const auto& item : *items) {
      // The item is turned back into text so that listed objects pass the same checks as single
      // ones. One bad item fails the page, so a listing is not silently short.
      auto o = ParseStorageObject(item.dump());
      if (!o) return Fail(o.error());
      page.items.push_back(std::move(*o));
    }
  }
  return page;
}

StorageClient::StorageClient(StorageOptions options)
    : options_(std::move(options)), http_(ApiOptions()) {}

// The common way out for Call and SendChunk. It applies no status check, and it hands the headers
// of every reply, refusals included, to reply_date_ together with the local time.
Result<http::Response> StorageClient::Send(const http::Request& req) const {
  auto resp = http_.Do(req);
  if (resp) {
    const auto& clk = options_.clock ? *options_.clock : clock::DefaultClock();
    reply_date_.Note(resp->headers, clk.Now());
  }
  return resp;
}

// Adds authorization and turns anything but 2xx into an error. The request is taken by value
// because the header is set on it.
Result<http::Response> StorageClient::Call(http::Request req) const {
  auto auth = Authorization(options_.tokens);
  if (!auth) return Fail(auth.error());
  if (!auth->empty()) req.headers.Set("Authorization", *auth);
  auto resp = Send(req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(FromApi(resp->status, *resp));
  return resp;
}

// Follows page tokens until a page has none and returns all objects together. A failure on any
// page discards what was gathered so far.
Result<std::vector<StorageObject>> StorageClient::List(const std::string& bucket,
                                                       const std::string& prefix) const {
  std::vector<StorageObject> out;
  std::string token;
  for (int page = 0;; ++page) {
    // Bounds the loop against a server that keeps handing out new tokens.
    if (page >= kMaxPages)
      return Fail(Error::New("listing did not end after " + std::to_string(kMaxPages) + " pages"));
    std::string url = options_.endpoint + "/storage/v1/b/" + PathEscape(bucket) +
                      "/o?prefix=" + url::QueryEscape(prefix);
    // The first request has no token; later ones repeat the prefix along with the token.
    if (!token.empty()) url += "&pageToken=" + url::QueryEscape(token);
    http::Request req;
    req.url = url;
    auto resp = Call(req);
    if (!resp) return Fail(resp.error());
    auto parsed = ParseObjectPage(resp->body);
    if (!parsed) return Fail(parsed.error());
    for (auto& o : parsed->items) out.push_back(std::move(o));
    if (parsed->next_page_token.empty()) return out;
    // Asking again with the same token would fetch the same page over and over. Just the previous
    // token is compared; a longer cycle ends at kMaxPages.
    if (parsed->next_page_token == token)
      return Fail(Error::New("listing repeated its page token"));
    token = parsed->next_page_token;
  }
}

Result<StorageObject> StorageClient::Get(const std::string& bucket, const std::string& name) const {
  http::Request req;
  req.url = options_.endpoint + "/storage/v1/b/" + PathEscape(bucket) + "/o/" + PathEscape(name);
  auto resp = Call(req);
  if (!resp) return Fail(resp.error());
  return ParseStorageObject(resp->body);
}

// Returns the object's content, held in memory as a whole.
Result<std::string> StorageClient::Read(const std::string& bucket, const std::string& name,
                                        int64_t generation) const {
  http::Request req;
  req.url = options_.endpoint + "/storage/v1/b/" + PathEscape(bucket) + "/o/" + PathEscape(name) +
            "?alt=media";
  // A positive generation pins the read to that version of the object. Zero or less leaves it out
  // and reads the current one.
  if (generation > 0) req.url += "&generation=" + std::to_string(generation);
  auto resp = Call(req);
  if (!resp) return Fail(resp.error());
  return std::move(resp->body);
}

// Turns the Range header of an upload reply into the number of bytes held, which is also the
// offset to continue from. With a total of 10, "bytes=0-3" gives 4, "bytes=0-9" gives 10 and
// "bytes=0-10" is refused. No header means that nothing is held yet.
Result<int64_t> ParseUploadRange(std::string_view range, int64_t total) {
  if (range.empty()) return int64_t{0};
  const std::string_view prefix = "bytes=0-";
  // The held bytes have to start at 0, otherwise a single offset could not describe them.
  if (range.substr(0, prefix.size()) != prefix) {
    return Fail(Error::New("resumable upload: unexpected Range " +
                           lib::gofmt::Sprintf("%q", range.substr(0, 100))));
  }
  const std::string_view digits = range.substr(prefix.size());
  int64_t last = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), last);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || last < 0 ||
      last >= total) {
    return Fail(Error::New("resumable upload: unexpected Range " +
                           lib::gofmt::Sprintf("%q", range.substr(0, 100))));
  }
  // The header names the last byte, inclusive, hence one more for the count.
  return last + 1;
}

namespace {

// "scheme://host[:port]" of a URL ("" when it has none).
std::string Origin(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  // If nothing follows the host, this is npos and substr keeps the whole text.
  const size_t path = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, path));
}

}  // namespace

// The writer keeps a pointer to this client, which therefore has to outlive it and stay at the
// same address.
StorageClient::ObjectWriter StorageClient::NewWriter(std::string bucket, std::string name) const {
  return ObjectWriter(this, std::move(bucket), std::move(name));
}

// Takes the whole content in one call. Content over kUploadChunkBytes is sent in chunks until at
// most one chunk remains, and the object is completed in Close. With 25 bytes and chunks of 10, 20
// bytes go out here and 5 remain; with 20 bytes, 10 go out and a full chunk remains.
Error StorageClient::ObjectWriter::Write(std::string content) {
  if (written_) return Error::New("object writer: written once already");
  // Set before anything is sent, so a failed Write cannot be repeated on the same writer.
  written_ = true;
  // Kept in the writer because Close sends from it, and because a chunk the server kept in part is
  // sent again from offset_.
  content_ = std::move(content);
  const int64_t total = static_cast<int64_t>(content_.size());
  if (total <= kUploadChunkBytes) return {};  // one request, at Close
  if (Error err = OpenSession()) return err;
  // Every chunk but the one that ends the object: that one is the close.
  while (total - offset_ > kUploadChunkBytes) {
    // Not the last chunk: a session that calls it complete is an error of SendChunk.
    if (auto sent = SendChunk(); !sent) return sent.error();
  }
  return {};
}

// Finishes the upload and returns the stored object; it can be called once. Without a Write before
// it, it stores an empty object.
Result<StorageObject> StorageClient::ObjectWriter::Close() {
  if (closed_) return Fail(Error::New("object writer: closed already"));
  closed_ = true;
  // No session means the content fits into one request.
  if (session_.empty()) return client_->UploadWhole(bucket_, name_, content_);
  // One pass is usual, but the server may keep just part of the last chunk. The loop ends because
  // SendChunk either moves offset_ forward, returns the object or fails.
  for (;;) {
    auto sent = SendChunk();
    if (!sent) return Fail(sent.error());
    if (*sent) return std::move(**sent);
  }
}

Error StorageClient::ObjectWriter::OpenSession() {
  const auto& options = client_->options_;
  http::Request open;
  open.method = "POST";
  open.url =
      options.endpoint + "/upload/storage/v1/b/" + PathEscape(bucket_) + "/o?uploadType=resumable";
  open.headers.Set("Content-Type", "application/json; charset=UTF-8");
  open.headers.Set("X-Upload-Content-Type", "application/octet-stream");
  // Announces the full size up front; the Content-Range headers of the chunks repeat it as their
  // total.
  open.headers.Set("X-Upload-Content-Length", std::to_string(content_.size()));
  open.body = json{{"name", name_}}.dump();
  auto opened = client_->Call(open);
  if (!opened) return opened.error();
  std::string session = opened->headers.Get("Location");
  const std::string origin = Origin(options.endpoint);
  if (session.empty())
    return Error::New("resumable upload: the reply opening the session has no Location");
  // SendChunk sends the access token to this address, so it has to be on the endpoint's own
  // origin. The added slash rules out a longer host name that merely begins with the same text.
  if (origin.empty() || session.rfind(origin + "/", 0) != 0) {
    return Error::New("resumable upload: the session address is not on " + origin);
  }
  // Stored after the checks, since a non-empty session_ is what makes Close continue the session.
  session_ = std::move(session);
  return {};
}

// Sends the bytes from offset_ on, at most one chunk. An empty optional means the session wants
// more, and an object means it is complete. It needs an open session and offset_ below the total.
Result<std::optional<StorageObject>> StorageClient::ObjectWriter::SendChunk() {
  const int64_t total = static_cast<int64_t>(content_.size());
  const int64_t len = std::min<int64_t>(kUploadChunkBytes, total - offset_);
  http::Request put;
  put.method = "PUT";
  put.url = session_;
  put.headers.Set("Content-Type", "application/octet-stream");
  // Both ends are inclusive: at offset 20 with 5 bytes left of 25, this reads "bytes 20-24/25".
  put.headers.Set("Content-Range", "bytes " + std::to_string(offset_) + "-" +
                                       std::to_string(offset_ + len - 1) + "/" +
                                       std::to_string(total));
  put.body = content_.substr(static_cast<size_t>(offset_), static_cast<size_t>(len));
  // Asked for with each chunk, so a long upload picks up a renewed token on the way.
  auto auth = Authorization(client_->options_.tokens);
  if (!auth) return Fail(auth.error());
  if (!auth->empty()) put.headers.Set("Authorization", *auth);
  // Goes through Send and not Call, because Call would turn the 308 that follows an unfinished
  // chunk into an error.
  auto resp = client_->Send(put);
  // The client's error names the address without its query, which holds the session's id.
  if (!resp) return Fail(Error::Wrap(resp.error(), "resumable upload"));
  if (resp->status == 200 || resp->status == 201) {
    // A session that reports completion before the last byte was sent would leave a truncated
    // object, so this is an error.
    if (offset_ + len != total) {
      return Fail(Error::New("resumable upload: the session ended at byte " +
                             std::to_string(offset_ + len) + " of " + std::to_string(total)));
    }
    offset_ = total;
    auto done = ParseStorageObject(resp->body);
    if (!done) return Fail(done.error());
    return std::optional<StorageObject>(std::move(*done));
  }
  // In a resumable upload, 308 means that the chunk arrived and more is expected; other statuses
  // are refusals.
  if (resp->status != 308) return Fail(FromApi(resp->status, *resp));
  auto kept = ParseUploadRange(resp->headers.Get("Range"), total);
  if (!kept) return Fail(kept.error());
  // The count has to move forward, stay within what was sent and fall short of the total, as a
  // complete upload answers 200 or 201. At offset 0 with a chunk of 10 out of 25, counts 1 to 10
  // pass; 0, which also stands for a missing Range, and 11 are refused. Requiring progress keeps
  // the callers' loops finite.
  if (*kept <= offset_ || *kept > offset_ + len || *kept == total) {
    return Fail(Error::New("resumable upload: the session holds " + std::to_string(*kept) +
                           " bytes after a chunk of bytes " + std::to_string(offset_) + "-" +
                           std::to_string(offset_ + len - 1)));
  }
  // The server may have kept less than was sent: after a count of 4 the next chunk starts at byte
  // 4.
  offset_ = *kept;
  return std::optional<StorageObject>();
}

// Sends name and content in a single request, as a multipart body whose first part is the JSON
// metadata and whose second is the content.
Result<StorageObject> StorageClient::UploadWhole(const std::string& bucket, const std::string& name,
                                                 std::string_view content) const {
  const std::string boundary = "tolvo-upload-boundary-7d3f0c2a9b";
  if (content.find(boundary) != std::string_view::npos) {
    // A content that holds the boundary would end its part early: a media upload instead.
    http::Request req;
    req.method = "POST";
    // A media upload has no metadata part, so the name travels in the query.
    req.url = options_.endpoint + "/upload/storage/v1/b/" + PathEscape(bucket) +
              "/o?uploadType=media&name=" + url::QueryEscape(name);
    req.headers.Set("Content-Type", "application/octet-stream");
    req.body = std::string(content);
    auto resp = Call(req);
    if (!resp) return Fail(resp.error());
    return ParseStorageObject(resp->body);
  }
  http::Request req;
  req.method = "POST";
  req.url =
      options_.endpoint + "/upload/storage/v1/b/" + PathEscape(bucket) + "/o?uploadType=multipart";
  req.headers.Set("Content-Type", "multipart/related; boundary=" + boundary);
  // A blank line ends the headers of each part. The line break before a boundary belongs to the
  // boundary, so the content is stored without extra bytes, and the trailing "--" marks the end of
  // the body.
  req.body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
             json{{"name", name}}.dump() + "\r\n--" + boundary +
             "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) +
             "\r\n--" + boundary + "--\r\n";
  auto resp = Call(req);
  if (!resp) return Fail(resp.error());
  return ParseStorageObject(resp->body);
}

// Runs a writer from start to finish, so the size decides between a single request and a session
// just as it does for direct users of ObjectWriter. The content is copied into the writer.
Result<StorageObject> StorageClient::Upload(const std::string& bucket, const std::string& name,
                                            std::string_view content) const {
  ObjectWriter writer = NewWriter(bucket, name);
  if (Error err = writer.Write(std::string(content))) return Fail(err);
  return writer.Close();
}

// Deleting an object that does not exist is an error of kind kNotExist, which a caller may choose
// to ignore. The body of a successful reply is not looked at.
Error StorageClient::Delete(const std::string& bucket, const std::string& name) const {
  http::Request req;
  req.method = "DELETE";
  req.url = options_.endpoint + "/storage/v1/b/" + PathEscape(bucket) + "/o/" + PathEscape(name);
  auto resp = Call(req);
  return resp ? Error() : resp.error();
}

}  // namespace tolvo::lib::gcp
