/*
 * Start binds a new server to loopback and passes it to Serve, which lets a managed server run it
 * in the background until Stop closes it, polls for its end and frees it.
 */
#include "testing/loopback/loopback_server.h"

#include <utility>

#include "testing/wait/wait.h"

namespace tolvo::testing {

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(lib::http::ServerOptions options,
                                                              lib::http::Handler handler) {
  options.bind_address = "127.0.0.1";
  auto server = lib::http::Server::Listen(options, std::move(handler));
  if (!server) return Fail(server.error());
  return Serve(*server);
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Serve(lib::http::ServerPtr server) {
  if (!server) return Fail(Error::New("no server to serve"));
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  // Read now, because the move below leaves server empty.
  s->port_ = server->Port();
  s->managed_ = lib::http::NewManagedServer(std::move(server));
  if (auto err = s->managed_->Start()) return Fail(err);
  return s;
}

LoopbackServer::~LoopbackServer() { (void)Stop(); }

bool LoopbackServer::Stop() {
  if (!managed_) return true;
  (void)managed_->Close();
  const bool ended = testwait::WaitUntil([&] { return managed_->HasCompleted(); });
  // After a timeout managed_ is kept, so a later Stop closes and waits again.
  if (ended) managed_.reset();
  return ended;
}

}  // namespace tolvo::testing
