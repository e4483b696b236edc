// protocol_load serve CERT KEY [DIR]
//   serves a 4 KiB object ("object") and a 256 KiB one ("large") from an agent store server on
//   loopback (the server of the seeder, with its default limits and threads), prints "port N", and
//   serves until standard input closes. The store is the in-memory one, or with DIR the directory
//   store the seeder runs, over DIR.
// protocol_load load-ours PORT CA SECONDS CLIENTS [NAME]
//   reads the object NAME ("object" unless given) with signed GETs from CLIENTS threads, each on
//   a keep-alive connection of its own, for SECONDS seconds.
// protocol_load load-url URL CA SECONDS CLIENTS [NAME]
//   the same load of plain GETs against URL, whose body is the size of the object NAME.
// protocol_load flood PORT
//   one round of hostile clients against our server (after which bench/protocol/run.sh reads
//   the server's resident memory): 16 master uploads of 8 MiB at once and one of 15 MiB; 1,024
//   connections from 8 addresses, each sending six unsigned GETs with a 30,000-byte Date in one
//   write and reading nothing; 64 node GETs of the 15 MiB object, none of it read. Every
//   connection is closed before it ends. Prints "flood N connections".
// Both loads run the same light client (below), one per thread; the loads print "requests N",
// "requests_per_second N" and "client_us_per_request N" (this process's CPU time, user and
// system, per request).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pkg/object-store/fs_local_store.h"
#include "common/pkg/object-store/signing.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "lib/digest/sha256.h"
#include "testing/rawhttp/raw_conn.h"

namespace {

using namespace tolvo;
using lib::value::Map;
using lib::value::Value;

std::string Slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `one` (made per thread by `make`) from `clients` threads for `seconds`; the requests done.
template <class Make>
long Load(int seconds, int clients, Make&& make) {
  std::atomic<long> done{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < clients; ++t) {
    pool.emplace_back([&] {
      auto one = make();
      while (std::chrono::steady_clock::now() < end) {
        if (one()) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  if (failed > 0) std::fprintf(stderr, "failed requests: %ld\n", failed.load());
  return done.load();
}

void Print(long requests, int seconds) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu_us =
      (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  std::printf("requests %ld\nrequests_per_second %.0f\nclient_us_per_request %.1f\n", requests,
              static_cast<double>(requests) / seconds,
              cpu_us / static_cast<double>(std::max(requests, 1L)));
}

// The objects served, by name.
size_t ObjectBytes(const std::string& name) { return name == "large" ? 256 << 10 : 4096; }

int Serve(const char* cert, const char* key, const char* dir) {
  // The allocator policy of the seeder, which serves the store (UseStoreServerAllocatorPolicy).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  config::Config cfg;
  cfg.SetMerge(
      "",
      Value(Map{{"is_master", true},
                {"secret_provider",
                 Value(Map{{"type", "tolvoagent"},
                           {"tolvoagent",
                            Value(Map{{"bind_address", "127.0.0.1"},
                                      {"port", -1},
                                      {"tls_certs", Slurp(cert)},
                                      {"tls_key", Slurp(key)},
                                      {"access_keys",
                                       Value(Map{{"m", Value(Map{{"access_key_id", "M"},
                                                                 {"secret_access_key", "ms"},
                                                                 {"role", "master"}})},
                                                 {"n", Value(Map{{"access_key_id", "N"},
                                                                 {"secret_access_key", "ns"},
                                                                 {"role", "node"}})}})}})}})}}));
  objectstore::ObjectStorePtr store;
  if (dir != nullptr) {
    store = std::make_shared<objectstore::FSLocalStore>(dir);
  } else {
    store = std::make_shared<objectstore::InMemStore>();
  }
  for (const std::string name : {"object", "large"}) {
    if (auto e = store->PutObject("data/node/" + name, std::string(ObjectBytes(name), 'x'),
                                  std::chrono::system_clock::now())) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      return 1;
    }
  }
  auto server = secretprovider::InitServerWithConfigAndLocalStore(cfg, store);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  auto managed = lib::http::NewManagedServer(server->server);
  (void)managed->Start();
  std::printf("port %d\n", server->server->Port());
  std::fflush(stdout);
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  (void)managed->Close();
  // Serving ends on a thread of its own: the process ends after it (OpenSSL's cleanup at exit
  // would otherwise run while the server still frees its TLS state).
  for (int i = 0; i < 3000 && !managed->HasCompleted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

// A keep-alive HTTPS client of the least work per request, so that the servers' costs show:
// one connection, one request written in one piece, the reply read into a reused buffer and
// framed by its Content-Length. A connection the server ends (its keep-alive count reached) is
// made again; the server's chain is checked against the CA at each handshake.
class LightClient {
 public:
  LightClient(SSL_CTX* ctx, int port, std::string request, size_t body_bytes)
      : ctx_(ctx), port_(port), request_(std::move(request)), body_bytes_(body_bytes) {}
  ~LightClient() { Disconnect(); }

  // One GET; true for a 200 with a body of the size expected.
  bool Get() {
    if (ssl_ == nullptr && !Connect()) return false;
    if (SSL_write(ssl_, request_.data(), static_cast<int>(request_.size())) <= 0) {
      Disconnect();
      return false;
    }
    buf_.clear();
    size_t head_end = std::string::npos;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return false;
    }
    const std::string_view head(buf_.data(), head_end + 4);
    size_t length = 0;
    if (auto p = head.find("\r\nContent-Length: "); p != std::string_view::npos)
      length = std::strtoull(head.data() + p + 18, nullptr, 10);
    const bool ok = head.substr(9, 3) == "200" && length == body_bytes_;
    const bool close = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    while (buf_.size() < head_end + 4 + length) {
      if (!ReadMore()) return false;
    }
    if (close) Disconnect();
    return ok;
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      Disconnect();
      return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "127.0.0.1");
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      Disconnect();
      return false;
    }
    return true;
  }
  bool ReadMore() {
    char chunk[16384];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      ERR_clear_error();
      Disconnect();
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  void Disconnect() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
  }

  SSL_CTX* ctx_;
  const int port_;
  const std::string request_;
  const size_t body_bytes_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
};

// GETs of the path on the port with the given fields from `clients` threads, each with a light
// client of its own (one keep-alive connection), checked for a 200 and a body of body_bytes.
int LoadGets(int port, const std::string& path, const char* ca, int seconds, int clients,
             size_t body_bytes, const std::vector<std::pair<std::string, std::string>>& fields) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
    std::fprintf(stderr, "cannot load %s\n", ca);
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN - 1);
  std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : fields) request += name + ": " + value + "\r\n";
  request += "\r\n";
  Print(Load(seconds, clients,
             [&] {
               auto client = std::make_shared<LightClient>(ctx, port, request, body_bytes);
               return [client] { return client->Get(); };
             }),
        seconds);
  SSL_CTX_free(ctx);
  return 0;
}

// The same load as against nginx, each request signed as a node signs it. One signature serves
// the whole run: it binds the method, the target, the Date and the payload digest, and the server
// accepts it while the Date is within its clock-skew window, so the client does the same work
// per request on both sides while the server checks every signature in full.
int LoadOurs(int port, const char* ca, int seconds, int clients, const std::string& name) {
  const std::string target = "/secret-store/data/node/" + name;
  objectstore::SignableRequest sreq;
  sreq.method = "GET";
  sreq.url = target;
  sreq.AddHeader("x-tolvo-content-sha256", std::string(lib::digest::kEmptySha256Hex));
  sreq.AddHeader("Date", objectstore::FormatHTTPDateUTC(std::chrono::system_clock::now()));
  auto auth = objectstore::SignRequest(sreq, "N", "ns", lib::digest::kEmptySha256Hex);
  if (!auth) {
    std::fprintf(stderr, "%s\n", auth.error().Text().c_str());
    return 1;
  }
  auto fields = sreq.headers;
  fields.emplace_back("Authorization", *auth);
  return LoadGets(port, target, ca, seconds, clients, ObjectBytes(name), fields);
}

// A request head signed with the key, its payload digest that of `body`.
std::string SignedHead(const std::string& method, const std::string& target,
                       const std::string& body, const char* key, const char* secret) {
  objectstore::SignableRequest sreq;
  sreq.method = method;
  sreq.url = target;
  const std::string digest = lib::digest::Sha256Hex(body);
  sreq.AddHeader("x-tolvo-content-sha256", digest);
  sreq.AddHeader("Date", objectstore::FormatHTTPDateUTC(std::chrono::system_clock::now()));
  auto auth = objectstore::SignRequest(sreq, key, secret, digest);
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [n, v] : sreq.headers) head += n + ": " + v + "\r\n";
  if (auth) head += "Authorization: " + *auth + "\r\n";
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n";
}

int Flood(int port) {
  using rawhttp::RawConn;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = std::min<rlim_t>(8192, fds.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &fds);
  std::atomic<int> connections{0};
  auto tls = [&](const std::string& source, rawhttp::NetworkPath path = {}) {
    auto c = RawConn::Dial(source, port, 30, path);
    if (c && !c->Handshake()) c.reset();
    if (c) ++connections;
    return c;
  };
  // Uploads: 16 of 8 MiB at once, then the object the node GETs read.
  {
    std::vector<std::thread> up;
    for (int i = 0; i < 16; ++i) {
      up.emplace_back([&, i] {
        const std::string body(8 << 20, static_cast<char>('a' + i));
        auto c = tls("127.0.0.1");
        if (c && c->Send(SignedHead("PUT", "/secret-store/data/master/flood" + std::to_string(i),
                                    body, "M", "ms") +
                         body)) {
          c->ReadResponses(1);
        }
      });
    }
    for (auto& t : up) t.join();
    const std::string big(15 << 20, 'b');
    auto c = tls("127.0.0.1");
    if (c && c->Send(SignedHead("PUT", "/secret-store/data/node/big", big, "M", "ms") + big))
      c->ReadResponses(1);
  }
  // The unread pipelines, then the unread node GETs, all held until the last is sent.
  const std::string date = "Date: " + std::string(30000, 'd') + "\r\n";
  std::string six;
  for (int i = 0; i < 6; ++i) {
    six +=
        "GET /secret-store/data/node/object HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: x\r\n" +
        date + "\r\n";
  }
  std::vector<std::vector<std::unique_ptr<RawConn>>> held(9);
  std::vector<std::thread> crowd;
  for (int a = 0; a < 8; ++a) {
    crowd.emplace_back([&, a] {
      for (int i = 0; i < 128; ++i) {
        auto c = tls("127.0.0." + std::to_string(a + 2), RawConn::kNarrow);
        if (c && c->Send(six)) held[static_cast<size_t>(a)].push_back(std::move(c));
      }
    });
  }
  for (auto& t : crowd) t.join();
  const std::string get = SignedHead("GET", "/secret-store/data/node/big", "", "N", "ns");
  for (int i = 0; i < 64; ++i) {
    auto c = tls("127.0.0.10", RawConn::kNarrow);
    if (c && c->Send(get)) held[8].push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  held.clear();
  std::printf("flood %d connections\n", connections.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && (argc == 4 || argc == 5))
    return Serve(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  if (mode == "flood" && argc == 3) return Flood(std::atoi(argv[2]));
  const std::string name = argc == 7 ? argv[6] : "object";
  if (mode == "load-ours" && (argc == 6 || argc == 7))
    return LoadOurs(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), name);
  if (mode == "load-url" && (argc == 6 || argc == 7)) {
    // https://127.0.0.1:PORT/PATH
    const std::string url = argv[2];
    const size_t colon = url.rfind(':'), slash = url.find('/', colon);
    if (colon == std::string::npos || slash == std::string::npos) return 2;
    return LoadGets(std::atoi(url.substr(colon + 1, slash - colon - 1).c_str()), url.substr(slash),
                    argv[3], std::atoi(argv[4]), std::atoi(argv[5]), ObjectBytes(name), {});
  }
  std::fprintf(stderr,
               "usage: protocol_load serve CERT KEY [DIR] | flood PORT | load-ours PORT CA SECONDS "
               "CLIENTS [NAME] | load-url URL CA SECONDS CLIENTS [NAME]\n");
  return 2;
}
