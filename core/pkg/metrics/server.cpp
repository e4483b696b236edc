// The metrics endpoint over lib::http's server.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "core/pkg/log/log.h"
#include "core/pkg/metrics/metrics.h"
#include "lib/http/http.h"

namespace tolvo::metrics {

const log::Logger& ServerLogger();

namespace {
void Answer(Metrics& m, const lib::http::ServerRequest& in, lib::http::ServerResponse& out) {
  Response res = AnswerOrRecover([&] {
    Request req;
    req.method = in.method;
    req.path = in.path;
    req.has_accept = in.headers.Has("Accept");
    const auto values = in.headers.Values("Accept");
    for (size_t i = 0; i < values.size(); ++i) req.accept += (i == 0 ? "" : ",") + values[i];
    return Handle(m, req, lib::clock::DefaultClock());
  });
  out.status = res.status;
  out.content_type = res.content_type;
  out.body = std::move(res.body);
}
}  // namespace

Error HTTPServer::ServeOnce() {
  Metrics& m = metrics_ != nullptr ? *metrics_ : Default();
  ServerLogger().Infof("metrics server: start listening on %s:%d", config_->Address,
                       static_cast<int>(config_->Port));
  lib::http::ServerOptions opts;
  opts.bind_address = config_->Address;
  opts.port = config_->Port;
  // The metrics are in memory: every request is answered on the I/O thread.
  auto server = lib::http::Server::Listen(
      opts,
      [&m](const lib::http::ServerRequest& in, lib::http::ServerResponse& out) {
        Answer(m, in, out);
      },
      {},
      [&m](lib::http::ServerRequest& in, lib::http::ServerResponse& out) {
        Answer(m, in, out);
        return true;
      });
  if (!server) return server.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_ = *server;
  }
  bound_port_.store((*server)->Port());
  Error err = (*server)->Serve();
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_.reset();
  }
  bound_port_.store(0);
  return err;
}

void HTTPServer::Stop() {
  std::shared_ptr<void> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = server_;
  }
  if (s) static_cast<lib::http::Server*>(s.get())->Stop();
}

void HTTPServer::Serve() {
  Error err = ServeOnce();
  if (!err || lib::http::IsServerClosed(err)) return;
  ServerLogger().Errorf("Metrics http server has unexpectedly stopped: %v", err);
  std::fflush(stderr);
  std::_Exit(1);
}

std::shared_ptr<HTTPServer> NewHTTPServer(std::shared_ptr<HTTPServerConfig> config) {
  return std::make_shared<HTTPServer>(std::move(config));
}

std::optional<HTTPServerConfig> ServerConfigFor(bool enabled, int64_t port) {
  if (!enabled || port <= 0) return std::nullopt;
  HTTPServerConfig c;
  c.Port = static_cast<uint16_t>(port & 0xFFFF);
  return c;
}

std::shared_ptr<HTTPServer> InitServerWithConfig(bool enabled, int64_t port) {
  auto settings = ServerConfigFor(enabled, port);
  if (!settings) return nullptr;
  auto config = std::make_shared<HTTPServerConfig>(*settings);
  auto server = NewHTTPServer(config);
  Default();
  std::thread([server] { server->Serve(); }).detach();
  return server;
}

}  // namespace tolvo::metrics
