// For tests: an HTTP(S) handler served on 127.0.0.1 (any free port) in the background.
//
//   auto server = LoopbackServer::Start(opts, [this](auto& req, auto& resp) { Handle(req, resp);
//   }); if (!server) return Fail(server.error());
//   ... "https://127.0.0.1:" + std::to_string((*server)->Port()) ...
//
// Stop (and the destructor) closes the listener and every connection and returns only once
// serving has ended, so what the handler points at may go right after it. An owner whose
// handler points at the owner's own members stops the server first thing in its destructor:
// members declared after the server are destroyed before it.
//
// Not thread-safe: one owner starts and stops it; the handler runs on the server's threads.
#pragma once

#include <memory>

#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace tolvo::testing {

class LoopbackServer {
 public:
  // Listens with options on 127.0.0.1 (options.bind_address is overridden) and starts serving.
  static Result<std::unique_ptr<LoopbackServer>> Start(lib::http::ServerOptions options,
                                                       lib::http::Handler handler);
  // Serves a server that already listens (built by the code under test).
  static Result<std::unique_ptr<LoopbackServer>> Serve(lib::http::ServerPtr server);

  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The port it listens on.
  int Port() const { return port_; }

  // Closes the server and waits until serving has ended (at most testwait::kPatience): true
  // when it has. A later call returns true at once.
  bool Stop();

 private:
  LoopbackServer() = default;

  lib::http::ManagedServerPtr managed_;
  int port_ = 0;
};

}  // namespace tolvo::testing
