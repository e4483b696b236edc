// Request signing and the texts a signed request carries: the Authorization header, the Date
// header, the query of the target, and the fields a SignedHeaders list names. Input: the
// Authorization value, a newline, the Date value, a newline, the request target, a newline,
// then header fields ("name:value"), one a line.
//
// What must hold: a parsed SignedHeaders list names each field once and at most
// kMaxSignedHeaderNames; the canonical request verification signs, and the canonical query, stay
// within three times the bytes sent; what we sign, we verify.
#include <algorithm>
#include <cctype>

#include "common/pkg/object-store/signing.h"
#include "fuzz/fuzz_input.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string auth(in.Next("\n"));
  const std::string date(in.Next("\n"));
  const std::string target(in.Next("\n"));
  (void)objectstore::ParseAuthorization(auth);
  if (auto t = objectstore::ParseHTTPDate(date)) (void)objectstore::FormatHTTPDateUTC(*t);
  auto [path, query] = objectstore::SplitRequestTarget(target);
  (void)objectstore::ParseQuery(query);
  if (objectstore::CanonicalQuery(query).size() > 3 * query.size()) __builtin_trap();
  (void)objectstore::QueryValue(query, "pref");
  (void)objectstore::QueryEscape(path);

  objectstore::SignableRequest req;
  req.method = "GET";
  req.url = target;
  req.AddHeader("Date", date);
  req.AddHeader("X-Tolvo-Content-Sha256", std::string(64, 'e'));
  req.AddHeader("Authorization", auth);
  // Whether every field name is an HTTP token, as a server admits them and a client sends
  // them (a name with "," or ";" would be split as the Authorization value is parsed).
  bool tokens = true;
  while (!in.done()) {
    const std::string_view line = in.Next("\n");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    tokens = tokens && !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
             });
    req.AddHeader(std::string(name), std::string(line.substr(colon + 1)));
  }
  size_t head = req.method.size() + req.url.size() + 15;
  for (const auto& [n, v] : req.headers) head += n.size() + v.size() + 4;

  const std::string payload(64, 'e');
  if (auto parts = objectstore::ParseAuthorizationParts(auth)) {
    if (parts->signed_headers) {
      // Each name once (without regard to case), and few of them.
      std::vector<std::string> names;
      std::string_view rest = *parts->signed_headers;
      for (;;) {
        const size_t semi = rest.find(';');
        std::string n(rest.substr(0, semi));
        std::transform(n.begin(), n.end(), n.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        names.push_back(std::move(n));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      if (names.size() > objectstore::kMaxSignedHeaderNames) __builtin_trap();
      std::sort(names.begin(), names.end());
      if (std::adjacent_find(names.begin(), names.end()) != names.end()) __builtin_trap();
      auto canonical = objectstore::VerifiedCanonicalRequest(req, *parts->signed_headers, payload);
      if (!canonical || canonical->size() > 3 * head + payload.size()) __builtin_trap();
    }
    const lib::digest::HmacSha256Key key("secret");
    (void)objectstore::VerifyRequest(req, "AKID", key, payload, *parts);
  }
  (void)objectstore::VerifyRequest(req, "AKID", "secret", payload, auth);
  auto signed_auth = objectstore::SignRequest(req, "AKID", "secret", payload);
  if (signed_auth && tokens) {
    // What we sign, we verify.
    if (objectstore::VerifyRequest(req, "AKID", "secret", payload, *signed_auth)) __builtin_trap();
  }
  return 0;
}
