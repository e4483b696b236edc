// The secret store's request handling: a request head (method, target, header lines), then a
// body, served once through authentication and once as an authenticated master and node, over
// a memory store holding a few objects.
#include <memory>

#include "common/pkg/object-store/remote_handler.h"
#include "common/pkg/object-store/stores.h"
#include "fuzz/fuzz_input.h"

using namespace tolvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  objectstore::SignableRequest req;
  std::string_view first = in.Next("\n");
  size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  req.url = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  while (!in.done()) {
    std::string_view line = in.Next("\n");
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.AddHeader(std::string(line.substr(0, colon)), std::string(value));
  }
  const std::string body(in.Rest());

  auto store = std::make_shared<objectstore::InMemStore>();
  const auto t = objectstore::TimePoint(std::chrono::seconds(1700000000));
  (void)store->PutObject("data/master/manifest.yaml", "m", t);
  (void)store->PutObject("data/node/node.tgz", "n", t);
  (void)store->PutObject("data/client/c", "c", t);
  objectstore::RemoteStoreHandler handler(
      {{"AKID", "secret", "master"}, {"NKID", "nsecret", "node"}}, store);
  objectstore::HandlerResponse res;
  handler.Handle(req, body, res);
  for (const char* role : {"master", "node"}) {
    objectstore::HandlerResponse served;
    handler.Serve(role, req, body, served);
  }
  return 0;
}
