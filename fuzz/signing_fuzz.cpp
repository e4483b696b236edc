// Request signing and the texts a signed request carries: the Authorization header, the Date
// header, the query of the target. Input: the Authorization value, a newline, the Date value,
// a newline, the request target.
#include "common/pkg/object-store/signing.h"
#include "fuzz/fuzz_input.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string auth(in.Next("\n"));
  const std::string date(in.Next("\n"));
  const std::string target(in.Rest());
  (void)objectstore::ParseAuthorization(auth);
  if (auto t = objectstore::ParseHTTPDate(date)) (void)objectstore::FormatHTTPDateUTC(*t);
  auto [path, query] = objectstore::SplitRequestTarget(target);
  (void)objectstore::ParseQuery(query);
  (void)objectstore::CanonicalQuery(query);
  (void)objectstore::QueryEscape(path);
  objectstore::SignableRequest req;
  req.method = "GET";
  req.url = target;
  req.AddHeader("Date", date);
  req.AddHeader("X-Tolvo-Content-Sha256", std::string(64, 'e'));
  (void)objectstore::VerifyRequest(req, "AKID", "secret", std::string(64, 'e'), auth);
  if (auto signed_auth = objectstore::SignRequest(req, "AKID", "secret", std::string(64, 'e'))) {
    // What we sign, we verify.
    if (objectstore::VerifyRequest(req, "AKID", "secret", std::string(64, 'e'), *signed_auth))
      __builtin_trap();
  }
  return 0;
}
