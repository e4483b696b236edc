// For the server tests: a server served on a thread of its own until the object goes.
#pragma once

#include <string>
#include <thread>

#include "lib/http/http.h"

namespace tolvo::lib::http {

struct Running {
  ServerPtr server;
  std::thread thread;
  Error result;
  explicit Running(ServerPtr s) : server(std::move(s)) {
    thread = std::thread([this] { result = server->Serve(); });
  }
  ~Running() {
    server->Stop();
    thread.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + path;
  }
};

}  // namespace tolvo::lib::http
