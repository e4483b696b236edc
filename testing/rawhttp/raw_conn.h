// For tests: a raw TCP or TLS connection to a loopback server from a chosen loopback source
// address, to send exact bytes (hostile ones included) and read what comes back. Every call is
// bounded in time by the socket's send and receive time limits; nothing is retried.
//
// Not thread-safe: one connection per thread. Link OpenSSL::SSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fd.h"
#include "lib/ossl/ssl.h"

namespace tolvo::rawhttp {

// The resident memory of this process now, in bytes.
inline long long ResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}
// One response read off a connection: status and body (framed by Content-Length).
struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits the bytes read into the responses they hold, in order; an incomplete tail is dropped.
inline std::vector<RawResponse> ParseResponses(std::string_view data) {
  std::vector<RawResponse> out;
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos || data.size() < 12) break;
    RawResponse r;
    r.head = std::string(data.substr(0, end + 4));
    r.status = std::atoi(std::string(data.substr(9, 3)).c_str());
    size_t length = 0;
    for (std::string_view key : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      if (auto p = r.head.find(key); p != std::string::npos)
        length = std::strtoull(r.head.c_str() + p + key.size(), nullptr, 10);
    }
    if (data.size() < end + 4 + length) break;
    r.body = std::string(data.substr(end + 4, length));
    data.remove_prefix(end + 4 + length);
    out.push_back(std::move(r));
  }
  return out;
}

// What a connection over a real network path gets that loopback does not: a small receive
// window and segment size (0: the system's).
struct NetworkPath {
  int receive_buffer = 0;  // SO_RCVBUF (the kernel doubles it)
  int segment = 0;         // TCP_MAXSEG: the MSS the connection announces
};

class RawConn {
 public:
  using Path = NetworkPath;
  // The path of a client across a network: a 4 KiB receive buffer and an MSS of 1400.
  static constexpr Path kNarrow{4096, 1400};

  // A TCP connection from `source` (a loopback address) to 127.0.0.1:port; null when it fails.
  static std::unique_ptr<RawConn> Dial(const std::string& source, int port, int limit_seconds = 20,
                                       Path path = {}) {
    std::unique_ptr<RawConn> c(new RawConn());
    c->fd_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (!c->fd_) return nullptr;
    // Before connect: the window scale and the MSS are announced in the SYN.
    if (path.receive_buffer > 0 &&
        setsockopt(c->fd_.Get(), SOL_SOCKET, SO_RCVBUF, &path.receive_buffer,
                   sizeof path.receive_buffer) != 0)
      return nullptr;
    if (path.segment > 0 &&
        setsockopt(c->fd_.Get(), IPPROTO_TCP, TCP_MAXSEG, &path.segment, sizeof path.segment) != 0)
      return nullptr;
    timeval tv{limit_seconds, 0};
    setsockopt(c->fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c->fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(c->fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (::bind(c->fd_.Get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return nullptr;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(c->fd_.Get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return nullptr;
    return c;
  }

  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // A TLS handshake offering the ALPN protocols given (none: no ALPN), up to the TLS version
  // given (0: the library's highest). The server's certificate is not checked. False: refused.
  bool Handshake(const std::vector<std::string>& alpn = {"http/1.1"}, int max_version = 0) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
    if (max_version != 0) {
      SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
      SSL_CTX_set_security_level(ctx_.get(), 0);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_.Get());
    if (!alpn.empty()) {
      std::string wire;
      for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
      SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    const bool ok = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
    return ok;
  }
  // The protocol the server chose by ALPN ("" for none).
  std::string ALPN() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_.get(), &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  // Sends all the bytes; false when the connection failed or the time limit passed.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      long n;
      if (ssl_) {
        n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
        ERR_clear_error();
      } else {
        n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `done` holds for what was read, the peer closes, or the time limit passes.
  std::string Read(const std::function<bool(std::string_view)>& done = {}) {
    std::string out;
    char buf[16384];
    while (!done || !done(out)) {
      long n;
      if (ssl_) {
        n = SSL_read(ssl_.get(), buf, sizeof buf);
        ERR_clear_error();
      } else {
        n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      }
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `count` whole responses have arrived (or the peer closes, or time passes).
  std::vector<RawResponse> ReadResponses(size_t count) {
    auto data = Read([count](std::string_view d) {
      size_t finals = 0;
      for (const auto& r : ParseResponses(d)) finals += r.status >= 200 ? 1 : 0;
      return finals >= count;
    });
    std::vector<RawResponse> out;
    for (auto& r : ParseResponses(data)) {
      if (r.status >= 200) out.push_back(std::move(r));
    }
    return out;
  }
  // True when the peer has closed the connection (end of stream or reset) within the limit;
  // any bytes that come first are dropped.
  bool ClosedByPeer() {
    char buf[16384];
    for (;;) {
      const long n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    }
  }

  int fd() const { return fd_.Get(); }
  // Bytes that have arrived and wait to be read.
  size_t Unread() const {
    int n = 0;
    return ::ioctl(fd_.Get(), FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

 private:
  RawConn() = default;
  lib::fs::UniqueFd fd_;  // closed after the TLS objects
  lib::ossl::SslCtxPtr ctx_;
  lib::ossl::SslPtr ssl_;  // freed first
};

}  // namespace tolvo::rawhttp
