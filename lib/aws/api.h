// What the AWS clients of this directory share: the error of a service reply, the decoding of
// its XML error bodies, and the limits every call to a service gets.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::lib::aws {

// Time limits of one call to EC2 or S3 (connect, whole request). A wait loop built on these
// calls bounds itself on top (see the callers).
inline constexpr std::chrono::seconds kServiceConnectTimeout{10};
inline constexpr std::chrono::seconds kServiceRequestTimeout{120};
// A listing that pages for ever (a faulty or hostile endpoint) stops here with an error.
inline constexpr int kMaxPages = 10000;
// Bytes of an XML reply or error body that are read.
inline constexpr int64_t kMaxReplyBytes = 64 << 20;

// A failed call: the HTTP status (0 for a transport failure), the service's error code and
// message, and `err`, the error to hand on: the transport error, or "<Code>: <Message>".
struct ApiError {
  int status = 0;
  std::string code;
  std::string message;
  Error err;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// An error reply of EC2 (<Response><Errors><Error><Code/><Message/>) or S3 (<Error><Code/>
// <Message/>). A body without a code (a HEAD reply, a proxy's page) takes the standard text of
// its status number without blanks as its code ("NotFound", "NotModified"; "Status<N>" for a
// number without one) and that text as its message: the reason phrase on the wire decides
// nothing (servers and proxies send "HTTP/1.1 304" bare, or word it as they like); it is the
// message only for a number without a standard text.
ApiError DecodeErrorReply(int status, std::string_view reason, std::string_view body);

// The HTTP client settings of EC2 and S3: the limits above.
http::ClientOptions ServiceHttpOptions();

// The Host field of a URL "scheme://host[:port]/..." (the port kept when it is not the
// scheme's default); empty for a URL without a host.
std::string HostOfURL(std::string_view url);

// A transport failure as an ApiError.
ApiError TransportError(Error err);

// The DNS suffix of a region's partition: "amazonaws.com.cn" for the China regions ("cn-..."),
// the suffixes of the isolated partitions ("us-iso-...", "us-isob-...", "eu-isoe-...",
// "us-isof-..."), else "amazonaws.com".
std::string_view DnsSuffix(std::string_view region);
// "<service>.<region>.<suffix>": "ec2.cn-north-1.amazonaws.com.cn".
std::string ServiceHost(std::string_view service, std::string_view region);

// True when a text holds only the bytes that may stand in a DNS label (lower-case letters,
// digits, "-"), is 1 to 63 bytes long, and does not begin or end with "-": regions and the
// like are checked with this before they reach a host name.
bool IsDnsLabel(std::string_view s);

}  // namespace tolvo::lib::aws
