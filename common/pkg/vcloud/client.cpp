// The REST core: building, sending and checking requests, error bodies, task answers.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/pkg/vcloud/internal.h"
#include "common/pkg/vcloud/vcloud.h"
#include "lib/http/status.h"

namespace tolvo::vcloud {
namespace {

// The insecure option switches certificate verification off altogether. The body limit is a
// constant that callers cannot set.
lib::http::ClientOptions TransportOptions(const ClientOptions& o) {
  lib::http::ClientOptions h;
  h.tls.verify = o.insecure ? lib::http::Verify::kNone : lib::http::Verify::kFull;
  h.tls.root_ca_pem = o.root_ca_pem;
  h.connect_timeout = o.connect_timeout;
  h.total_timeout = o.request_timeout;
  h.max_body_bytes = kMaxBodyBytes;
  h.proxy_from_environment = o.proxy_from_environment;
  return h;
}

// Other 3xx answers, such as 304, are not followed; Send returns them and CheckResp reports them
// as unhandled.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The origin is empty when the address could not be understood, which gives for example "refusing
// to send a request to an address that the HTTP client does not take".
std::string detail::Refusal::Text(std::string_view action) const {
  if (origin.empty()) return std::string(action) + " an address that " + rule;
  return std::string(action) + " " + origin + ": " + rule;
}

// No value means the address may be used. Both addresses are read by the HTTP library from their
// text, the form in which Send passes them on, so the check and the connection agree on scheme,
// host and port.
std::optional<detail::Refusal> detail::Unsendable(const lib::url::Url& url,
                                                  const lib::url::Url& home) {
  const auto to = lib::http::DestinationOf(url.String());
  if (!to) return Refusal{"", "the HTTP client does not take"};
  const auto want = lib::http::DestinationOf(home.String());
  if (!want)
    return Refusal{to->Origin(), "the API endpoint is not an address the HTTP client takes"};
  if (to->scheme != want->scheme || to->port != want->port) {
    return Refusal{to->Origin(), "another origin than the API endpoint " + want->Origin()};
  }
  if (to->host != want->host) {
    const auto bare = [](std::string_view h) {
      return h.size() > 1 && h.back() == '.' ? h.substr(0, h.size() - 1) : h;
    };
    // A host that differs only by a final dot is still refused; this branch just gives a clearer
    // reason than "another origin". The size test in the lambda keeps a lone "." from becoming
    // empty.
    if (bare(to->host) == bare(want->host)) {
      const std::string rule = "a final dot makes the host another name than the API endpoint's ";
      return Refusal{to->Origin(), rule + want->Origin()};
    }
    return Refusal{to->Origin(), "another origin than the API endpoint " + want->Origin()};
  }
  if (to->userinfo) return Refusal{to->Origin(), "the address names a user or password"};
  return std::nullopt;
}

// A clock or sleeper that is passed in is kept as a pointer, so it must outlive the client.
Client::Client(const ClientOptions& options)
    : http(std::make_shared<lib::http::Client>(TransportOptions(options))),
      clock(options.clock != nullptr ? options.clock : &lib::clock::DefaultClock()),
      sleeper(options.sleeper != nullptr ? options.sleeper : &lib::clock::DefaultSleeper()),
      task_wait_limit(options.task_wait_limit),
      raw_log(options.raw_log) {}

namespace {

// The mutex guards the sink, which any thread may replace or copy.
struct RawSink {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

RawSink& TheRawSink() {
  static RawSink* s = new RawSink();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

void SetRawLogSink(std::function<void(std::string_view)> sink) {
  RawSink& s = TheRawSink();
  std::lock_guard<std::mutex> lock(s.mu);
  s.sink = std::move(sink);
}

void Client::RawLog(std::string_view line) const {
  // The client's own log comes first, then the process-wide sink, then standard error with a time
  // stamp. Exactly one of them gets the line.
  if (raw_log) return raw_log(line);
  {
    RawSink& s = TheRawSink();
    std::function<void(std::string_view)> sink;
    {
      // Only the copy is made under the lock. Calling the sink after it is released lets a sink
      // log or replace itself without a deadlock; in return, threads may run the sink at the same
      // time, and a replaced sink may still get a line already on its way.
      std::lock_guard<std::mutex> lock(s.mu);
      sink = s.sink;
    }
    if (sink) return sink(line);
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = std::string(stamp) + std::string(line);
  // The stamp ends in a space, so the text is never empty and back() is valid even for an empty
  // line.
  if (out.back() != '\n') out += '\n';
  // One write for the whole line keeps lines of several threads from mixing.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// The token and API version are read when the request is built: one built before login carries
// neither header and does not gain them later.
Request Client::NewRequest(const Params& params, std::string method, lib::url::Url url,
                           std::optional<std::string> body) const {
  Request req;
  req.method = std::move(method);
  req.url = url.WithQuery(lib::url::EncodeQuery(params));
  if (body) req.body = std::move(*body);
  if (!vcd_token.empty()) {
    req.headers.Add("X-Vcloud-Authorization", vcd_token);
    req.headers.Add("Accept", "application/*+xml;version=" + api_version);
  }
  return req;
}

// False while no endpoint is set, so that state never counts as a match.
bool Client::OnEndpoint(const lib::url::Url& url) const {
  return !vcd_endpoint.host.empty() && !detail::Unsendable(url, vcd_endpoint);
}

// Follows redirects in its own loop, so every hop passes the origin check before anything is sent
// there. The status is not judged here: an error answer, or a redirect without a Location, is
// returned as a normal response for CheckResp.
Result<lib::http::Response> Client::Send(const Request& req) const {
  // The session token and the login credentials travel in headers of every request: an href
  // taken from an answer (or the versions document's login address) that leads elsewhere
  // gets nothing.
  if (const auto refused = detail::Unsendable(req.url, vcd_endpoint)) {
    return Fail(tolvo::Error::New(refused->Text("refusing to send a request to")));
  }
  Request cur = req;
  // hop counts the redirects already followed. The request at the limit is still sent and only a
  // further redirect in its answer fails, so a limit of 10 allows 11 requests.
  for (int hop = 0;; ++hop) {
    lib::http::Request h;
    h.method = cur.method;
    h.url = cur.url.String();
    h.headers = cur.headers;
    h.body = cur.body;
    auto res = http->Do(h);
    if (!res || !IsRedirect(res->status) || !res->headers.Has("Location")) return res;
    const std::string where = cur.method + " \"" + h.url + "\"";
    if (hop == kMaxRedirects)
      return Fail(tolvo::Error::New(where + ": stopped after 10 redirects"));
    auto location = lib::url::Parse(res->headers.Get("Location"));
    if (!location) return Fail(tolvo::Error::Wrap(location.error(), where + ": bad redirect"));
    // A relative Location is resolved against the current address. Comparing each step with the
    // one before is enough to stay on the endpoint's origin, since the first address was checked
    // against the endpoint itself.
    lib::url::Url next = cur.url.Resolve(*location);
    // The session token travels in a header of our own, which a redirect would carry along:
    // only the same scheme, host and port are followed (the default port written out or not).
    if (const auto refused = detail::Unsendable(next, cur.url)) {
      return Fail(tolvo::Error::New(where + ": " +
                                    refused->Text("refusing to follow a redirect to") +
                                    " (it would receive the session token)"));
    }
    // After 301, 302 or 303 a POST goes on as a GET without body, so its Content-Type must go too.
    // After 307 and 308 method and body are repeated unchanged.
    if ((res->status == 301 || res->status == 302 || res->status == 303) && cur.method != "GET" &&
        cur.method != "HEAD") {
      cur.method = "GET";
      cur.body.clear();
      cur.headers.Del("Content-Type");
    }
    cur.url = std::move(next);
  }
}

Result<lib::http::Response> Client::Do(const Request& req) const { return CheckResp(Send(req)); }

// HTTP/2 answers carry no reason phrase, so the standard text is filled in: 404 gives "404 Not
// Found", and a code without a known text gives the number alone.
std::string StatusText(const lib::http::Response& resp) {
  if (!resp.reason.empty()) return resp.Status();
  std::string s = std::to_string(resp.status);
  if (const std::string_view text = lib::http::StatusText(resp.status); !text.empty())
    s += " " + std::string(text);
  return s;
}

std::optional<types::Error> DecodeAPIError(const lib::http::Response& resp) {
  types::Error rec;
  // FromXml returns an error, so true here means the body could not be read as an error record.
  if (types::FromXml(resp.body, rec)) return std::nullopt;
  return rec;
}

// The decoded record travels with the error as a detail, which is how AsAPIError finds it again. A
// body that does not parse yields the parse error instead, and AsAPIError has no record from this
// response to find.
tolvo::Error ParseErr(const lib::http::Response& resp) {
  types::Error rec;
  if (auto err = types::FromXml(resp.body, rec)) {
    return detail::Embed("error parsing error body for non-200 request: " + err.Text(), err);
  }
  return tolvo::Error::New(rec.Text()).WithDetail(std::make_shared<APIError>(rec));
}

// The pointer leads into the error's own detail, so it must not be used after the error is gone.
// Null means the error did not come from an API answer.
const types::Error* AsAPIError(const tolvo::Error& err) {
  const auto* api = err.As<APIError>();
  return api != nullptr ? &api->record : nullptr;
}

// A transport failure passes through untouched. Listed failure codes are expected to carry an API
// error body; anything else, including other 2xx codes such as 206, is reported by its status
// alone.
Result<lib::http::Response> CheckResp(Result<lib::http::Response> sent) {
  if (!sent) return sent;
  switch (sent->status) {
    case 200:
    case 201:
    case 202:
    case 204: return sent;
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 406:
    case 409:
    case 415:
    case 500:
    case 503:
    case 504: return Fail(ParseErr(*sent));
    default:
      return Fail(tolvo::Error::New(
          "unhandled API response, please report this issue, status code: " + StatusText(*sent)));
  }
}

// "urn:vcloud:vm:abc" gives "abc"; a text without a colon is returned whole, and one ending in a
// colon gives an empty text.
std::string ExtractID(std::string_view id) {
  const size_t colon = id.rfind(':');
  return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

// For callers whose answer is a task. Only the exact method "POST" sends a body, and then even an
// empty payload goes out as the XML declaration line; for other methods the payload is ignored.
// The task is given the address of c, so c must outlive it.
Result<Task> ExecuteRequest(std::string_view payload, std::string_view href,
                            std::string_view method, std::string_view content_type, Client& c) {
  auto url = lib::url::ParseRequestURI(href);
  if (!url) return Fail(tolvo::Error::New("cannot parse url: " + std::string(href)));
  std::optional<std::string> body;
  if (method == "POST") body = std::string(lib::xmlrec::kDeclaration) + "\n" + std::string(payload);
  Request req = c.NewRequest({}, std::string(method), *url, std::move(body));
  if (!content_type.empty()) req.headers.Add("Content-Type", std::string(content_type));
  auto resp = c.Do(req);
  if (!resp) return Fail(resp.error());
  auto task = std::make_shared<types::Task>();
  if (auto err = types::FromXml(resp->body, *task)) {
    return Fail(detail::Embed("error decoding Task response: " + err.Text(), err));
  }
  return Task{task, &c};
}

// The insecure argument replaces whatever the options say. The endpoint is set before the client
// is handed out because Send measures every address against it. The heap keeps the client's
// address fixed when the caller moves the pointer, which tasks built from that address rely on.
Result<std::unique_ptr<VCDClient>> NewVCDClient(std::string_view api_url, bool insecure,
                                                ClientOptions options) {
  auto url = lib::url::ParseRequestURI(api_url);
  if (!url) return Fail(url.error());
  options.insecure = insecure;
  auto vcd = std::make_unique<VCDClient>(options);
  vcd->client.vcd_endpoint = *url;
  return vcd;
}

}  // namespace tolvo::vcloud
