// The Google Cloud layers the system needs, over lib/http: the Compute Engine metadata server,
// OAuth 2 access tokens (the metadata server's, or a service-account key's signed JWT), the
// Compute Engine API (instances, disks, zone operations) and the Cloud Storage JSON API.
//
// Limits: every call has a connect and a total time limit (kMetadataTimeout for the metadata
// server, kApiTimeout for the APIs); replies are read up to kMaxReplyBytes; a listing stops with
// an error after kMaxPages pages or a repeated page token; a zone-operation wait ends at its
// deadline, measured on the injectable clock.
//
// Secrets: access tokens, private keys and signed assertions never reach an error text or a
// log line; errors name the URL (which carries none) and the status.
//
// Endpoints are options so that tests point the clients at loopback fixtures. The metadata
// host comes from GCE_METADATA_HOST ("host:port") when set, as Google's own clients read it.
//
// Thread-safety: every client is safe for concurrent use; a token source caches its token
// under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::lib::gcp {

inline constexpr std::chrono::seconds kMetadataConnectTimeout{2};
inline constexpr std::chrono::seconds kMetadataTimeout{10};
inline constexpr std::chrono::seconds kApiConnectTimeout{10};
inline constexpr std::chrono::seconds kApiTimeout{120};
inline constexpr int64_t kMaxReplyBytes = 64 << 20;
inline constexpr int kMaxPages = 10000;
// A token is renewed this long before it expires.
inline constexpr std::chrono::seconds kTokenRefreshMargin{60};
// Lifetime asked for in a service-account assertion.
inline constexpr std::chrono::seconds kAssertionLifetime{3600};

inline constexpr const char* kDefaultMetadataHost = "metadata.google.internal";
inline constexpr const char* kDefaultComputeEndpoint = "https://compute.googleapis.com/compute/v1";
inline constexpr const char* kDefaultStorageEndpoint = "https://storage.googleapis.com";
inline constexpr const char* kScopeCloudPlatform = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr const char* kScopeCompute = "https://www.googleapis.com/auth/compute";
inline constexpr const char* kScopeStorageFullControl =
    "https://www.googleapis.com/auth/devstorage.full_control";

// Reads an environment variable (unset: getenv).
using Getenv = std::function<std::optional<std::string>(const char*)>;

// "http://<host>" of the metadata server: GCE_METADATA_HOST when set, else the default host.
std::string MetadataBaseURL(const Getenv& getenv = {});

// A failed API call: the HTTP status (0 for a transport failure) and the error to hand on,
// "googleapi: Error <status>: <message>" for an error reply.
struct ApiError {
  int status = 0;
  Error err;
};
// "googleapi: Error %d: %s" from a JSON error reply ({"error": {"code", "message"}}), or the
// status line when the body holds none.
ApiError DecodeErrorReply(int status, std::string_view status_line, std::string_view body);
// The HTTP status of an error reply that DecodeErrorReply made (carried by its error through
// wraps); 0 for any other error, such as a transfer that failed before or during the reply.
int ReplyStatus(const Error& err);

// The metadata server (/computeMetadata/v1/...), with "Metadata-Flavor: Google". The server
// sets the same header on every reply; a reply without it (a proxy, a captive portal, a
// wildcard DNS name answering for the metadata host) is not taken for the metadata server.
class MetadataClient {
 public:
  explicit MetadataClient(std::string base_url);
  // The value at the path ("project/project-id"); a reply other than 200 is an error naming
  // the path and the status (404: kNotExist), and so is one without "Metadata-Flavor: Google".
  Result<std::string> Get(std::string_view path) const;
  // A GET of "/" answered with any status and "Metadata-Flavor: Google", within
  // kMetadataConnectTimeout.
  bool Reachable() const;
  const std::string& BaseURL() const { return base_; }

 private:
  std::string base_;
  http::Client http_;
};
using MetadataClientPtr = std::shared_ptr<MetadataClient>;

struct Token {
  std::string access_token;
  clock::SteadyTime expiry{};
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid access token (cached until kTokenRefreshMargin before its expiry).
  virtual Result<std::string> AccessToken() = 0;
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

// The reply of a token endpoint ({"access_token", "expires_in", "token_type"}).
Result<Token> ParseTokenReply(std::string_view body, clock::SteadyTime now);

// A service-account key file ({"type": "service_account", "client_email", "private_key",
// "private_key_id", "token_uri"}).
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key_pem;
  std::string private_key_id;
  std::string token_uri;
};
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json);

// The signed assertion: base64url(header).base64url(claims).base64url(RS256 signature), with
// the claims iss, scope (blank-separated), aud (the token URI), iat and exp = iat + 3600.
Result<std::string> SignAssertion(const ServiceAccountKey& key,
                                  const std::vector<std::string>& scopes,
                                  std::chrono::system_clock::time_point now);

struct CredentialOptions {
  Getenv getenv;                        // unset: the process's environment
  std::string metadata_base_url;        // empty: MetadataBaseURL(getenv)
  const clock::Clock* clock = nullptr;  // null: the process-wide clock
};

// The default credentials: the key file named by GOOGLE_APPLICATION_CREDENTIALS (else
// $HOME/.config/gcloud/application_default_credentials.json when present), of type
// "service_account" (a signed assertion) or "authorized_user" (a refresh-token grant); else
// the metadata server's token of the default service account. A key file that is present but
// broken is an error, never skipped.
Result<TokenSourcePtr> DefaultTokenSource(const std::vector<std::string>& scopes,
                                          CredentialOptions options = {});

// base64url without padding, and standard Base64 decoding (for md5Hash).
std::string Base64URL(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// Every byte outside the unreserved set (letters, digits, "-._~") as %XX: "/" becomes %2F.
std::string PathEscape(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Compute Engine

struct AttachedDisk {
  std::string device_name;
  std::string source;
};
struct Instance {
  std::string name;
  std::vector<AttachedDisk> disks;
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by key
  std::string network_ip;                                   // of the first interface
};
struct Disk {
  std::string name;
  std::string self_link;
};
struct Operation {
  uint64_t id = 0;  // sent as a decimal string
  std::string name;
  std::string operation_type;
  std::string status;
  int64_t progress = 0;
  int http_error_status_code = 0;
  std::vector<std::string> error_messages;  // error.errors[].message, in order
};

Result<Instance> ParseInstance(std::string_view json);
Result<Disk> ParseDisk(std::string_view json);
Result<Operation> ParseOperation(std::string_view json);

struct ComputeOptions {
  std::string endpoint = kDefaultComputeEndpoint;
  TokenSourcePtr tokens;
};

// Calls of the Compute Engine API. An error reply is "googleapi: Error <code>: <message>"
// (kNotExist for 404).
class ComputeClient {
 public:
  explicit ComputeClient(ComputeOptions options);
  Result<Instance> GetInstance(const std::string& project, const std::string& zone,
                               const std::string& name) const;
  Result<Disk> GetDisk(const std::string& project, const std::string& zone,
                       const std::string& name) const;
  // instances.attachDisk with one attached disk {deviceName, source, mode: READ_WRITE}: the
  // instance's other disks stay as they are. Returns the zone operation.
  Result<Operation> AttachDisk(const std::string& project, const std::string& zone,
                               const std::string& instance, const Disk& disk) const;
  Result<Operation> GetZoneOperation(const std::string& project, const std::string& zone,
                                     const std::string& name) const;

 private:
  Result<std::string> Call(const std::string& method, const std::string& path,
                           const std::string& body) const;
  ComputeOptions options_;
  http::Client http_;
};
using ComputeClientPtr = std::shared_ptr<ComputeClient>;

// ---------------------------------------------------------------------------------------------
// Cloud Storage (JSON API)

struct StorageObject {
  std::string name;
  int64_t size = 0;  // sent as a decimal string
  std::chrono::system_clock::time_point updated{};
  std::string md5_hash;    // Base64 as sent (may be empty)
  int64_t generation = 0;  // the version of the content (sent as a decimal string; 0: none)
};
Result<StorageObject> ParseStorageObject(std::string_view json);
// Bytes of one request of an upload: content up to this size goes in one multipart request,
// larger content through a resumable session in chunks of this size (a multiple of the
// protocol's 256 KiB unit).
inline constexpr int64_t kUploadChunkBytes = 8 << 20;

// The bytes a resumable session holds, from the "Range" header of its 308 reply ("bytes=0-N":
// N + 1; no header: 0). More than `total` bytes, or a range not starting at 0, is an error.
Result<int64_t> ParseUploadRange(std::string_view range, int64_t total);

// One page of a listing: the items and the next page token ("" at the end).
struct ObjectPage {
  std::vector<StorageObject> items;
  std::string next_page_token;
};
Result<ObjectPage> ParseObjectPage(std::string_view json);

struct StorageOptions {
  std::string endpoint = kDefaultStorageEndpoint;
  TokenSourcePtr tokens;
  const clock::Clock* clock = nullptr;  // null: the process-wide clock (when a reply came)
};

// An error reply is "googleapi: Error <code>: <message>"; 404 carries kNotExist. Every reply of
// the service carries its "Date", an error reply too: LastReplyDate gives that of the last
// reply (the chunks of an upload session included), with the client's clock when it came.
class StorageClient {
 public:
  explicit StorageClient(StorageOptions options);
  // Every page of objects.list(prefix), following nextPageToken to the end.
  Result<std::vector<StorageObject>> List(const std::string& bucket,
                                          const std::string& prefix) const;
  Result<StorageObject> Get(const std::string& bucket, const std::string& name) const;
  // The content (alt=media): of that generation when it is above 0 (a generation that is no
  // longer the object's is 404, kNotExist), else of the latest.
  Result<std::string> Read(const std::string& bucket, const std::string& name,
                           int64_t generation = 0) const;

  // An upload in two steps, as a writer. Write takes the whole content (once): over
  // kUploadChunkBytes it opens a resumable session and sends every chunk but the one that ends
  // the object, each with its Content-Range and resuming where the session's reply says its
  // bytes end; smaller content is only kept. Close sends the rest: the one request of a small
  // content (multipart, metadata and media together; a media upload when the content holds
  // the multipart boundary), or the session's last chunk, and returns the object. The session
  // address must lie on the endpoint's origin (it is refused, and nothing sent to it,
  // otherwise); it grants access by itself, so it never appears in an error. A chunk that moves
  // the session on by no byte ends the upload with an error. The writer refers to its client,
  // which must outlive it; not thread-safe.
  class ObjectWriter {
   public:
    Error Write(std::string content);
    Result<StorageObject> Close();

   private:
    friend class StorageClient;
    ObjectWriter(const StorageClient* client, std::string bucket, std::string name)
        : client_(client), bucket_(std::move(bucket)), name_(std::move(name)) {}
    Error OpenSession();
    // One chunk from offset_: the object when the session completed it, else none (offset_
    // moved to where the session's bytes end).
    Result<std::optional<StorageObject>> SendChunk();

    const StorageClient* client_;
    std::string bucket_, name_, content_;
    std::string session_;
    int64_t offset_ = 0;
    bool written_ = false, closed_ = false;
  };
  ObjectWriter NewWriter(std::string bucket, std::string name) const;
  // NewWriter, Write and Close in one.
  Result<StorageObject> Upload(const std::string& bucket, const std::string& name,
                               std::string_view content) const;
  Error Delete(const std::string& bucket, const std::string& name) const;

  // The service's Date of the last reply (of any status) and the client's clock when it came;
  // none before the first reply that carried one it could read.
  std::optional<http::ReplyDate> LastReplyDate() const { return reply_date_.Get(); }

 private:
  // Sends a request to the service and takes its reply's Date.
  Result<http::Response> Send(const http::Request& req) const;
  Result<http::Response> Call(http::Request req) const;
  Result<StorageObject> UploadWhole(const std::string& bucket, const std::string& name,
                                    std::string_view content) const;
  StorageOptions options_;
  http::Client http_;
  mutable http::LastReplyDate reply_date_;
};
using StorageClientPtr = std::shared_ptr<StorageClient>;

}  // namespace tolvo::lib::gcp
