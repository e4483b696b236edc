/*
 * Builds, signs and sends blob service requests, and decodes the XML listings and reply headers
 * that come back. Each operation fills a Call and passes it to Send, which checks the container
 * name, forms the URL, adds the date and version headers, signs the result and maps failures to
 * ApiError. The signature covers the headers, so everything that is signed has to be set before
 * SharedKeyStringToSign runs. The only state that changes after construction is the date of the
 * last reply.
 */
#include "lib/azure/blob.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

#include "lib/base64/base64.h"
#include "lib/digest/sha256.h"
#include "lib/url/url.h"

namespace tolvo::lib::azure {
namespace {

// The whole text must be a non-negative number: "0" gives 0, while "", "12 " and "-1" give no
// length, so an unknown size is not mistaken for an empty blob.
std::optional<int64_t> ParseLength(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 are
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// The name comes from the caller. A date or length that does not parse stays unset and does not
// fail the call.
BlobProperties PropertiesOf(std::string_view container, std::string_view name,
                            const http::Response& r) {
  (void)container;
  BlobProperties p;
  p.name = std::string(name);
  if (auto t = http::ParseHTTPDate(r.headers.Get("Last-Modified"))) p.last_modified = *t;
  p.content_length = ParseLength(r.headers.Get("Content-Length"));
  p.etag = r.headers.Get("ETag");
  return p;
}

}  // namespace

Result<BlobListPage> ParseListBlobs(std::string_view xml) {
  pugi::xml_document doc;
  const auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.child("EnumerationResults");
  // The root is checked as well as the parse result, because well-formed XML of another kind
  // parses without error.
  if (!parsed || !root) {
    return Fail(Error::New(std::string("cannot decode the blob listing: ") +
                           (parsed ? "no EnumerationResults" : parsed.description())));
  }
  BlobListPage page;
  for (pugi::xml_node b : root.child("Blobs").children("Blob")) {
    BlobProperties p;
    // In pugixml a missing child is a null node whose child_value is "", so absent elements need
    // no checks here or below.
    p.name = b.child_value("Name");
    pugi::xml_node props = b.child("Properties");
    if (auto t = http::ParseHTTPDate(props.child_value("Last-Modified"))) p.last_modified = *t;
    p.content_length = ParseLength(props.child_value("Content-Length"));
    // The listing spells this "Etag" and the reply header "ETag"; XML names are case-sensitive, so
    // the two spellings cannot be unified.
    p.etag = props.child_value("Etag");
    page.blobs.push_back(std::move(p));
  }
  page.next_marker = root.child_value("NextMarker");
  return page;
}

std::string FormatHTTPDate(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // The names are spelled out because strftime would follow the process locale, while the HTTP
  // date format requires English.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string SharedKeyStringToSign(std::string_view method, const http::Headers& headers,
                                  std::string_view account, std::string_view escaped_path,
                                  const std::vector<std::pair<std::string, std::string>>& query) {
  std::string s = std::string(method) + "\n";
  // The order is fixed by the signing scheme, and an absent header still adds its empty line.
  // Leaving a line out would shift the rest and the service would reject the signature.
  for (const char* name :
       {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type",
        "Date", "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    std::string v = headers.Get(name);
    // An empty PUT sends "Content-Length: 0" but signs an empty line, as this version of the
    // scheme requires.
    if (std::string_view(name) == "Content-Length" && v == "0") v.clear();
    s += v + "\n";
  }
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : headers.Fields()) {
    const std::string name = Lower(k);
    // Names are lowered before the prefix test and the sort, so the caller's spelling of a header
    // does not affect the signature.
    if (name.rfind("x-ms-", 0) == 0) ms.emplace_back(name, Trim(v));
  }
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  s += "/" + std::string(account) + std::string(escaped_path);
  std::vector<std::pair<std::string, std::string>> q;
  // The values signed are the plain ones, while Send percent-encodes them in the URL; the service
  // decodes the query before it checks the signature.
  for (const auto& [k, v] : query) q.emplace_back(Lower(k), v);
  std::sort(q.begin(), q.end());
  // Sorting puts equal names side by side and orders their values. The pairs restype=container and
  // comp=list give "\ncomp:list\nrestype:container"; a=2 and a=1 give "\na:1,2".
  for (size_t i = 0; i < q.size(); ++i) {
    // Several values of one name are joined by "," on one line.
    if (i > 0 && q[i].first == q[i - 1].first) {
      s += "," + q[i].second;
    } else {
      s += "\n" + q[i].first + ":" + q[i].second;
    }
  }
  return s;
}

// The account becomes part of the host name, so "." and "/" must not get through. Explicit ranges
// are used because std::isalnum depends on the locale.
bool IsValidAccountName(std::string_view n) {
  if (n.size() < 3 || n.size() > 24) return false;
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool IsValidContainerName(std::string_view n) {
  // The length test comes first and short-circuits, so front() and back() are never called on an
  // empty name.
  if (n.size() < 3 || n.size() > 63 || n.front() == '-' || n.back() == '-') return false;
  // "a-b" passes and "a--b" does not.
  if (n.find("--") != std::string_view::npos) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

BlobClient::BlobClient(BlobOptions options, std::string key)
    : options_(std::move(options)), key_(std::move(key)), http_(ServiceHttpOptions()) {}

// The only way to get a client, since the constructor is private and checks nothing itself. The
// error texts quote at most the first 64 bytes of the account name or 200 of the endpoint, and the
// key error quotes nothing.
Result<std::shared_ptr<BlobClient>> BlobClient::New(BlobOptions options) {
  if (!IsValidAccountName(options.account)) {
    return Fail(
        Error::New("invalid storage account name \"" + options.account.substr(0, 64) + "\""));
  }
  if (!options.endpoint.empty() && OriginOf(options.endpoint).empty()) {
    return Fail(
        Error::New("invalid blob service endpoint \"" + options.endpoint.substr(0, 200) + "\""));
  }
  auto key = base64::Decode(options.key);
  if (!key || key->empty()) return Fail(Error::New("the storage account key is not valid Base64"));
  // std::make_shared cannot reach the private constructor, hence the plain new, which the
  // shared_ptr owns at once.
  return std::shared_ptr<BlobClient>(new BlobClient(std::move(options), std::move(*key)));
}

std::string BlobClient::Base() const {
  // The endpoint is joined as it stands, and the path signed in Send begins at the account. It
  // should therefore end at the host or port, with no path or trailing "/".
  return options_.endpoint.empty() ? "https://" + options_.account + "." + kBlobDomain
                                   : options_.endpoint + "/" + options_.account;
}

std::string BlobClient::BlobURL(std::string_view container, std::string_view name) const {
  return Base() + "/" + std::string(container) + "/" + url::PathEscape(name, true);
}

ApiResult<http::Response> BlobClient::Send(const Call& call) const {
  // Refused before anything is sent. The status stays 0 as for a transport failure, so only the
  // code tells the two apart.
  if (!IsValidContainerName(call.container)) {
    ApiError e;
    e.code = "InvalidResourceName";
    e.message =
        "The specified container name is not valid: \"" + call.container.substr(0, 80) + "\"";
    e.err = Error::New(e.code + ": " + e.message);
    return tl::unexpected(e);
  }
  std::string path = "/" + call.container;
  // An empty name makes this a request on the container itself, as listing and container creation
  // need.
  if (!call.name.empty()) path += "/" + url::PathEscape(call.name, true);
  const std::string base = Base();
  // Path style: the account is part of the path that is signed.
  const std::string signed_path = options_.endpoint.empty() ? path : "/" + options_.account + path;

  http::Request req;
  req.method = call.method;
  req.url = base + path;
  std::string q;
  for (const auto& [k, v] : call.query)
    q += (q.empty() ? "?" : "&") + url::PathEscape(k) + "=" + url::PathEscape(v);
  req.url += q;
  req.headers = call.headers;
  const auto& clk = options_.clock ? *options_.clock : clock::DefaultClock();
  // Set after the caller's headers are copied and before signing. The date travels in this x-ms-*
  // field, so the Date line of the signed text stays empty unless the caller set that header.
  req.headers.Set("x-ms-date", FormatHTTPDate(clk.Now()));
  req.headers.Set("x-ms-version", kStorageApiVersion);
  // Content-Length is part of the signed text, so it is set here for the signature to match what
  // is sent; a 5-byte body signs "5".
  if (call.method == "PUT") req.headers.Set("Content-Length", std::to_string(call.body.size()));
  const std::string to_sign =
      SharedKeyStringToSign(call.method, req.headers, options_.account, signed_path, call.query);
  // The key is the decoded bytes, not the Base64 text from the options. The 32-byte result becomes
  // 44 Base64 characters.
  const lib::digest::Sha256Digest mac = lib::digest::HmacSha256(key_, to_sign);
  req.headers.Set("Authorization", "SharedKey " + options_.account + ":" +
                                       base64::Encode(std::string_view(
                                           reinterpret_cast<const char*>(mac.data()), mac.size())));
  req.body = call.body;
  auto resp = http_.Do(req);
  if (!resp) return tl::unexpected(TransportError(resp.error()));
  // This comes before the status check, whose early return would otherwise skip the date of error
  // replies. The clock is read again so that the time noted is that of arrival, not of sending.
  reply_date_.Note(resp->headers, clk.Now());
  if (resp->status < 200 || resp->status > 299) {
    return tl::unexpected(DecodeStorageError(call.method + " " + base + path, *resp));
  }
  return std::move(*resp);
}

ApiResult<std::vector<BlobProperties>> BlobClient::ListBlobs(std::string_view container,
                                                             std::string_view prefix) const {
  std::vector<BlobProperties> all;
  // Holds every marker so far, not just the previous one, so a cycle such as A, B, A is caught
  // when A returns.
  std::set<std::string> seen;
  std::string marker;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c{"GET", std::string(container), "", {{"restype", "container"}, {"comp", "list"}}, "", {}};
    if (!prefix.empty()) c.query.emplace_back("prefix", std::string(prefix));
    if (!marker.empty()) c.query.emplace_back("marker", marker);
    auto resp = Send(c);
    if (!resp) return tl::unexpected(resp.error());
    auto parsed = ParseListBlobs(resp->body);
    if (!parsed) return tl::unexpected(TransportError(parsed.error()));
    for (auto& b : parsed->blobs) all.push_back(std::move(b));
    // An empty marker is the normal end of the listing. Every other exit is an error and drops the
    // blobs gathered so far, so a caller never mistakes a partial list for a full one.
    if (parsed->next_marker.empty()) return all;
    if (!seen.insert(parsed->next_marker).second) {
      return tl::unexpected(
          TransportError(Error::New("the blob listing repeats its continuation marker")));
    }
    // Moved only after the set has stored its own copy above.
    marker = std::move(parsed->next_marker);
  }
  return tl::unexpected(TransportError(
      Error::New("the blob listing pages past " + std::to_string(kMaxPages) + " replies")));
}

ApiResult<BlobReply> BlobClient::GetBlob(std::string_view container, std::string_view name,
                                         std::string_view if_none_match) const {
  Call c{"GET", std::string(container), std::string(name), {}, "", {}};
  // If-None-Match is one of the signed fields, so it goes into the Call for Send to sign.
  if (!if_none_match.empty()) c.headers.Set("If-None-Match", http::QuoteETag(if_none_match));
  auto resp = Send(c);
  if (!resp) return tl::unexpected(resp.error());
  BlobReply r{PropertiesOf(container, name, *resp), std::move(resp->body)};
  return r;
}

ApiResult<BlobReply> BlobClient::GetBlobProperties(std::string_view container,
                                                   std::string_view name) const {
  // HEAD returns headers only, so the blob's size is known from Content-Length and not from the
  // body.
  auto resp = Send({"HEAD", std::string(container), std::string(name), {}, "", {}});
  if (!resp) return tl::unexpected(resp.error());
  return BlobReply{PropertiesOf(container, name, *resp), ""};
}

ApiResult<std::string> BlobClient::PutBlockBlob(std::string_view container, std::string_view name,
                                                std::string body) const {
  Call c{"PUT", std::string(container), std::string(name), {}, std::move(body), {}};
  // The service requires this field to create a blob. As an x-ms-* header it is signed as well.
  c.headers.Set("x-ms-blob-type", "BlockBlob");
  auto resp = Send(c);
  if (!resp) return tl::unexpected(resp.error());
  return resp->headers.Get("ETag");
}

// Success is always true, never false: a blob that does not exist comes back as an ApiError with
// status 404 and the kNotExist kind.
ApiResult<bool> BlobClient::DeleteBlob(std::string_view container, std::string_view name) const {
  auto resp = Send({"DELETE", std::string(container), std::string(name), {}, "", {}});
  if (!resp) return tl::unexpected(resp.error());
  return true;
}

ApiResult<bool> BlobClient::CreateContainer(std::string_view container) const {
  // The body is empty, so this is the case where Content-Length is sent as 0 and signed as an
  // empty line. A container that already exists is an error from the service, not a success.
  auto resp = Send({"PUT", std::string(container), "", {{"restype", "container"}}, "", {}});
  if (!resp) return tl::unexpected(resp.error());
  return true;
}

}  // namespace tolvo::lib::azure
