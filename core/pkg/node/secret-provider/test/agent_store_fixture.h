// For the agent store tests: the server of InitServerWithConfigAndLocalStore over an in-memory
// store on real TLS on loopback, served in the background, and the stores a node opens on it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/pkg/object-store/remote_client.h"
#include "common/pkg/object-store/signing.h"
#include "common/pkg/object-store/stores.h"
#include "core/pkg/node/secret-provider/secretprovider.h"
#include "lib/digest/sha256.h"
#include "testing/pki/loopback_pki.h"
#include "testing/wait/wait.h"

namespace tolvo::secretprovider {

namespace os = objectstore;
using lib::value::Map;
using lib::value::Value;

inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p != nullptr ? ::pclose(p) : -1;
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

using testpki::Pki;

// The fields of a request signed with a key (the master key unless another is given): Date, the
// payload digest (of the body, unless one is given) and Authorization.
inline std::vector<std::pair<std::string, std::string>> SignedFields(
    const std::string& method, const std::string& target, const std::string& body,
    std::chrono::system_clock::time_point when, const std::string& payload = "",
    const std::string& key = "MASTERKEY", const std::string& secret = "m-secret") {
  os::SignableRequest r;
  r.method = method;
  r.url = target;
  r.AddHeader("Date", os::FormatHTTPDateUTC(when));
  r.AddHeader("x-tolvo-content-sha256", payload.empty() ? lib::digest::Sha256Hex(body) : payload);
  auto auth = os::SignRequest(r, key, secret, r.headers[1].second);
  auto fields = r.headers;
  fields.emplace_back("Authorization", auth ? *auth : "");
  return fields;
}

inline Value AccessKeys() {
  return Value(Map{{"m", Value(Map{{"access_key_id", "MASTERKEY"},
                                   {"secret_access_key", "m-secret"},
                                   {"role", "master"}})},
                   {"n", Value(Map{{"access_key_id", "NODEKEY"},
                                   {"secret_access_key", "n-secret"},
                                   {"role", "node"}})}});
}

class ProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    store_ = std::make_shared<os::InMemStore>();
    ServeOn(store_);
  }
  // Closes the server being served, if any, and serves a new one over the store, with the
  // agent store settings given added.
  void ServeOn(os::ObjectStorePtr store, Map settings = {}) {
    StopServer();
    config::Config cfg;
    settings.insert({{"bind_address", "127.0.0.1"},
                     {"port", -1},
                     {"tls_certs", pki_->cert},
                     {"tls_key", pki_->key},
                     {"access_keys", AccessKeys()}});
    cfg.SetMerge(
        "", Value(Map{
                {"is_master", true},
                {"secret_provider",
                 Value(Map{{"type", "tolvoagent"}, {"tolvoagent", Value(std::move(settings))}})},
            }));
    auto s = InitServerWithConfigAndLocalStore(cfg, std::move(store));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    managed_ = lib::http::NewManagedServer(server_.server);
    ASSERT_FALSE(managed_->Start());
    port_ = server_.server->Port();
  }
  void TearDown() override { StopServer(); }
  // Closes the server and waits until its serving thread is done.
  void StopServer() {
    if (!managed_) return;
    (void)managed_->Close();
    EXPECT_TRUE(testwait::WaitUntil([&] { return managed_->HasCompleted(); }));
    managed_.reset();
  }

  // The store a node opens with the given credentials and trusted roots.
  os::ObjectStorePtr Open(const std::string& id, const std::string& secret,
                          const std::string& roots) {
    config::Config cfg;
    cfg.SetMerge(
        "",
        Value(Map{{"is_master", false},
                  {"secret_provider",
                   Value(Map{{"type", "tolvoagent"},
                             {"tolvoagent",
                              Value(Map{{"tls_certs", roots},
                                        {"access_key_id", id},
                                        {"secret_access_key", secret},
                                        {"endpoints",
                                         Value(Map{{"m0", Value(Map{{"static_address", "127.0.0.1"},
                                                                    {"port", port_}})}})}})}})}}));
    exe::Context runner;
    auto s = GetObjectStore(runner, cfg);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  std::string Curl(const std::string& args) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert '" + pki_->dir +
                 "/ca.pem' " + args + " 2>&1");
  }

  static inline Pki* pki_ = nullptr;
  std::shared_ptr<os::InMemStore> store_;
  AgentStoreServer server_;
  lib::http::ManagedServerPtr managed_;
  int port_ = 0;
};

}  // namespace tolvo::secretprovider
