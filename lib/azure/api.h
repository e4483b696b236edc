// What the Azure clients of this directory share: the public cloud's endpoints, the limits of
// every call, the error of a service reply, and the origin of a URL.
//
// Limits: every call to Resource Manager, Active Directory or the blob service is bounded by
// kServiceConnectTimeout and kServiceRequestTimeout and reads at most kMaxReplyBytes; the
// instance metadata service (link-local, never proxied) by kMetadataConnectTimeout and
// kMetadataRequestTimeout. A long-running operation has its own deadline (arm.h).
//
// Secrets: client secrets, access tokens and account keys never reach an error text; an error
// names the method and URL (which carry none of them) and the service's code and message.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::lib::azure {

inline constexpr const char* kMetadataEndpoint = "http://169.254.169.254";
inline constexpr const char* kActiveDirectoryEndpoint = "https://login.microsoftonline.com";
inline constexpr const char* kResourceManagerEndpoint = "https://management.azure.com";
// The token resource of Resource Manager (written with its trailing "/").
inline constexpr const char* kResourceManagerResource = "https://management.azure.com/";
inline constexpr const char* kBlobDomain = "blob.core.windows.net";

inline constexpr std::chrono::seconds kServiceConnectTimeout{10};
inline constexpr std::chrono::seconds kServiceRequestTimeout{120};
inline constexpr std::chrono::seconds kMetadataConnectTimeout{2};
inline constexpr std::chrono::seconds kMetadataRequestTimeout{10};
inline constexpr int64_t kMaxReplyBytes = 64 << 20;
inline constexpr int64_t kMaxMetadataBytes = 1 << 20;
// A listing that pages for ever (a faulty or hostile endpoint) stops here with an error.
inline constexpr int kMaxPages = 10000;

// A failed call: the HTTP status (0 for a transport failure), the service's error code and
// message, and `err`, the error to hand on.
struct ApiError {
  int status = 0;
  std::string code;
  std::string message;
  Error err;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// A Resource Manager or Active Directory error reply: {"error":{"code":..,"message":..}}, or
// {"error":"..","error_description":".."}. The error text is "<what>: status <status>: <code>:
// <message>" (code and message cut to 1000 bytes); a body without them names the status alone.
ApiError DecodeJsonError(std::string_view what, int status, std::string_view reason,
                         std::string_view body);
// A blob service error: the code from the body (<Error><Code/><Message/>) or else the
// "x-ms-error-code" field; "<what>: status <status>: <code>: <message>".
ApiError DecodeStorageError(std::string_view what, const http::Response& resp);
ApiError TransportError(Error err);

http::ClientOptions ServiceHttpOptions();

// "scheme://host[:port]" of a URL ("" when it has none).
std::string OriginOf(std::string_view url);

}  // namespace tolvo::lib::azure
