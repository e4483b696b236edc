/*
 * Reads the EC2 instance metadata service over HTTP and decodes the instance identity document.
 * Reads go through Get, which first asks Token for a session token and then sends its own request.
 * Token keeps the token, its expiry and the "no tokens here" flag under one mutex, and Get takes
 * the same mutex only to drop a refused token.
 */
#include "lib/aws/imds.h"

#include <nlohmann/json.hpp>

namespace tolvo::lib::aws {
namespace {

http::ClientOptions ImdsHttpOptions() {
  return http::ServiceClientOptions({.connect_timeout = kImdsConnectTimeout,
                                     .total_timeout = kImdsRequestTimeout,
                                     .max_body_bytes = kImdsMaxReplyBytes,
                                     .link_local = true});
}

// A minute of margin, so a token never expires between its check and its use.
constexpr std::chrono::seconds kTokenMargin{60};

}  // namespace

Result<InstanceIdentityDocument> ParseInstanceIdentityDocument(std::string_view json) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check turns into an error.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::New("instance identity document is not a JSON object"));
  }
  // A missing key and a value that is not a string both read as empty, so the conversion never
  // meets a wrong type. Only the instance id and region are then required.
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  InstanceIdentityDocument d{text("instanceId"), text("region"), text("availabilityZone"),
                             text("privateIp"), text("accountId")};
  if (d.instance_id.empty() || d.region.empty()) {
    return Fail(Error::New("instance identity document lacks instanceId or region"));
  }
  return d;
}

ImdsClient::ImdsClient(ImdsOptions options)
    : options_(std::move(options)), http_(ImdsHttpOptions()) {}

const clock::Clock& ImdsClient::Clock() const {
  return options_.clock ? *options_.clock : clock::DefaultClock();
}

// The lock is held across the PUT, so callers that arrive together wait for one token instead of
// each fetching their own.
Result<std::string> ImdsClient::Token() const {
  std::lock_guard lock(mu_);
  if (no_tokens_) return std::string();
  // Taken before the request, so the time the PUT takes counts against the token's lifetime.
  const auto now = Clock().SteadyNow();
  if (!token_.empty() && now < token_expiry_) return token_;
  http::Request req;
  req.method = "PUT";
  req.url = options_.endpoint + "/latest/api/token";
  req.headers.Set("X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kImdsTokenTTL.count()));
  auto resp = http_.Do(req);
  if (!resp)
    return Fail(
        Error::Wrap(resp.error(), "EC2MetadataError: failed to get a metadata session token"));
  if (resp->status == 404 || resp->status == 405) {
    // Remembered for the life of the client: later calls return an empty token at once, without
    // another PUT.
    no_tokens_ = true;
    return std::string();
  }
  if (resp->status != 200 || resp->body.empty()) {
    return Fail(Error::New("EC2MetadataError: failed to get a metadata session token: status " +
                           resp->Status()));
  }
  token_ = resp->body;
  // 21600 seconds of lifetime less the 60 of margin: the token is reused for 21540 seconds.
  token_expiry_ = now + kImdsTokenTTL - kTokenMargin;
  return token_;
}

Result<std::string> ImdsClient::Get(std::string_view path) const {
  auto token = Token();
  if (!token) return Fail(token.error());
  http::Request req;
  req.url = options_.endpoint + "/latest/" + std::string(path);
  // An empty token means the service knows no tokens, so the header is left out.
  if (!token->empty()) req.headers.Set("X-aws-ec2-metadata-token", *token);
  auto resp = http_.Do(req);
  if (!resp) {
    return Fail(Error::Wrap(
        resp.error(),
        "EC2MetadataError: failed to make EC2Metadata request for " + std::string(path)));
  }
  // This call still fails with status 401 below; nothing is retried here.
  if (resp->status == 401) {
    // The token was revoked or the service restarted: the next call takes a new one.
    std::lock_guard lock(mu_);
    token_.clear();
  }
  if (resp->status != 200) {
    // A 404 carries the kNotExist kind, so a caller can tell an absent item from other failures.
    return Fail(Error::New("EC2MetadataError: failed to make EC2Metadata request for " +
                           std::string(path) + ": status " + resp->Status())
                    .WithKind(resp->status == 404 ? errors::kNotExist : errors::kNone));
  }
  return std::move(resp->body);
}

Result<InstanceIdentityDocument> ImdsClient::GetInstanceIdentityDocument() const {
  auto body = Get("dynamic/instance-identity/document");
  if (!body) return Fail(body.error());
  return ParseInstanceIdentityDocument(*body);
}

}  // namespace tolvo::lib::aws
