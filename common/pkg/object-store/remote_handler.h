// The server side of the agent-run secret store protocol: authenticates each request by its
// signature, decides from the caller's role what it may read or write, and serves listings
// and objects over one local store.
//
// The handler works on a transport-neutral request and response, so the HTTPS server can
// authenticate a request from its headers before it reads any body. It reads the request through
// a RequestView (a SignableRequest converts to one): a server makes one view of the request it
// received, its target parsed once, and hands it to each step, which copies nothing of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/object-store/objectstore.h"
#include "common/pkg/object-store/signing.h"
#include "lib/clock/clock.h"

namespace tolvo::objectstore {

// One credential of the protocol.
struct AccessKey {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // the HMAC key; never sent
  std::string Role;             // "master", "node" or "client"
};

struct HandlerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The content of a GET, shared with the store instead of copied into body.
  std::shared_ptr<const std::string> shared_body;

  // The reply's body: shared_body when set, else body.
  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : body; }

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
  // A plain-text error reply: the message and a line feed.
  void Error(int code, std::string_view message);
};

bool CanRead(std::string_view role, std::string_view name);
bool CanWrite(std::string_view role);

// Writes refuse, with 400, names that are no object's (empty, ending in "/"), on PUT the names
// of the directory store's temporaries ("~tmp..."), and a modification time more than
// kMaxClockSkew ahead of the server's clock.
//
// Thread-safe: every function is const and may run on any number of threads at once. Each key's
// HMAC states are prepared when the handler is made and cleansed when it goes.
class RemoteStoreHandler {
 public:
  // The most a request's Date may differ from the server's clock, and the most an upload's
  // modification time may lie ahead of it.
  static constexpr std::chrono::minutes kMaxClockSkew{15};

  RemoteStoreHandler(std::vector<AccessKey> keys, ObjectStorePtr store,
                     const lib::clock::Clock* clock = nullptr);

  // Checks the signature of a request (method, target and headers; never the body) and
  // returns the caller's key (one of AccessKeys), or its role.
  Result<const AccessKey*> AuthenticateKey(const RequestView& req) const;
  Result<std::string> Authenticate(const RequestView& req) const;
  // What can be decided from the head of an authenticated request, before any body byte is
  // read: every method but PUT is served whole here (no other method takes a body), and a PUT
  // is refused here when its target is no object, its name is not one the store admits, or the
  // role may not write it. True when it has answered; false for a PUT that may go on to Serve
  // with its body.
  bool ServeFromHead(std::string_view role, const RequestView& req, HandlerResponse& res) const;
  // Serves a request whose caller was authenticated with `role`. `req.headers` and `body` are
  // those received.
  void Serve(std::string_view role, const RequestView& req, std::string_view body,
             HandlerResponse& res) const;
  // Authenticate, then Serve; a refused request gets 401, whatever refused it.
  void Handle(const RequestView& req, std::string_view body, HandlerResponse& res) const;
  // True when serving the request needs no file or network I/O of the store at this moment: a
  // GET or HEAD of one object that the store reads from memory (ObjectStore::ReadsFromMemory).
  bool ServesFromMemory(const RequestView& req) const;

  const std::vector<AccessKey> AccessKeys;
  const ObjectStorePtr Store;

 private:
  void ServeList(std::string_view role, const RequestView& req, HandlerResponse& res) const;
  void ServeObject(std::string_view role, const RequestView& req, std::string_view name,
                   std::string_view body, HandlerResponse& res) const;
  TimePoint Now() const;
  // Refuses a name that is not in clean form (400), an access the role lacks (401) and, for a
  // write, a name that is no object the store can hold (400). True when it has answered.
  bool RefuseWrite(std::string_view role, std::string_view method, std::string_view name,
                   HandlerResponse& res) const;

  // The secret of each of AccessKeys, in the same order, prepared for HMAC.
  std::vector<lib::digest::HmacSha256Key> secrets_;
  const lib::clock::Clock* clock_;
};

}  // namespace tolvo::objectstore
