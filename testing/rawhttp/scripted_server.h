// For tests: a plain-HTTP server on 127.0.0.1 that answers every request with exact bytes, for
// replies an HTTP library would never write (a status line without its reason phrase, an odd
// phrase, a status no table knows).
//
//   rawhttp::ScriptedServer server([](std::string_view head) {
//     return std::string("HTTP/1.1 304\r\nContent-Length: 0\r\n\r\n");
//   });
//   ... "http://127.0.0.1:" + std::to_string(server.Port()) ...
//
// It may listen on another loopback address and a given port instead (127.0.0.2 on the port
// of a server on 127.0.0.1, to stand where another name for that server would lead).
//
// One connection at a time, one request per connection (the reply should not promise more:
// the server closes after writing it). The request head is read up to kMaxHead bytes and a
// Content-Length body is read and dropped; every read and write has kIoLimit. The serving loop
// ends on Stop (the destructor), after kMaxConnections, or after kLifetime, whichever is first.
//
// Thread-safety: the responder runs on the server's thread; Heads() may be read from any.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/fs/fd.h"

namespace tolvo::rawhttp {

class ScriptedServer {
 public:
  // The bytes to answer a request with, from its head (request line and fields).
  using Responder = std::function<std::string(std::string_view head)>;

  static constexpr size_t kMaxHead = 64 << 10;
  static constexpr size_t kMaxBody = 16 << 20;
  static constexpr int kMaxConnections = 1000;
  static constexpr std::chrono::seconds kIoLimit{10};
  static constexpr std::chrono::seconds kLifetime{120};

  explicit ScriptedServer(Responder responder, const char* address = "127.0.0.1", int port = 0)
      : responder_(std::move(responder)), address_(address) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stop_.Reset(::eventfd(0, EFD_CLOEXEC));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (!listener_ || !stop_ || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.Get(), 16) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() { Stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // 0 when the server could not listen.
  int Port() const { return port_; }
  std::string Url() const { return "http://" + address_ + ":" + std::to_string(port_); }

  void Stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof one);
    thread_.join();
  }

  // Connections accepted so far (a client that sent no complete request head counts too).
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // The head of every request served, in order.
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    for (int served = 0; served < kMaxConnections; ++served) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p[2] = {{listener_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
      if (p[1].revents != 0) return;
      lib::fs::UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      timeval tv{static_cast<time_t>(kIoLimit.count()), 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Answer(conn.Get());
    }
  }

  void Answer(int fd) {
    std::string data;
    size_t end = std::string::npos;
    char buf[8192];
    while ((end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    if (end == std::string::npos) return;
    const std::string head = data.substr(0, end + 4);
    size_t body = 0;
    for (std::string_view key : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      if (auto at = head.find(key); at != std::string::npos)
        body = std::strtoull(head.c_str() + at + key.size(), nullptr, 10);
    }
    size_t have = data.size() - head.size();
    while (have < body && body <= kMaxBody) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    const std::string reply = responder_(head);
    for (size_t at = 0; at < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }

  Responder responder_;
  std::string address_;
  lib::fs::UniqueFd listener_, stop_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  int connections_ = 0;
};

}  // namespace tolvo::rawhttp
