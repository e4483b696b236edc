// The one-shot background server, and the error that ends serving.
#include <openssl/crypto.h>

#include <mutex>
#include <thread>

#include "lib/http/http.h"

namespace tolvo::lib::http {

Error ErrServerClosed() {
  // Never destroyed: a detached serving thread may still copy it while the process exits.
  static const Error* const err = new Error(Error::New("http: Server closed"));
  return *err;
}

bool IsServerClosed(const Error& err) { return err && err.Root().Text() == "http: Server closed"; }

namespace {

class managedServer final : public ManagedServer {
 public:
  explicit managedServer(ServerPtr server) : state_(std::make_shared<State>()) {
    state_->server = std::move(server);
  }

  Error Close() override {
    if (!state_->server) return Error::New("Invalid server structure");
    state_->server->Stop();
    return {};
  }
  bool HasCompleted() override {
    std::lock_guard<std::mutex> lk(state_->completion->lock);
    return state_->completion->done;
  }
  ServerPtr Listener() override { return state_->server; }
  Error Result() override {
    std::lock_guard<std::mutex> lk(state_->completion->lock);
    return state_->completion->result;
  }
  ServerPtr Server() override { return state_->server; }
  Error Start() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    if (state_->startCalled) return Error::New("Start can be called only once");
    state_->startCalled = true;
    std::thread([st = state_]() mutable {
      Error err = st->server->Serve();
      // The thread is detached, so nothing waits for its end. Everything of OpenSSL it holds
      // ends before it says it is done: its hold on the server (the last one when the managed
      // server is gone already: the TLS context is freed here) and OpenSSL's state of this
      // thread (the random generators of its handshakes). A process that ends as soon as it is
      // told would otherwise cut that short.
      std::shared_ptr<Completion> completion = st->completion;
      st.reset();
      OPENSSL_thread_stop();
      std::lock_guard<std::mutex> inner(completion->lock);
      completion->result = err;
      completion->done = true;
    }).detach();
    return {};
  }
  bool StartCalled() override {
    std::lock_guard<std::mutex> lk(state_->lock);
    return state_->startCalled;
  }

 private:
  struct Completion {
    std::mutex lock;
    bool done = false;
    Error result;
  };
  struct State {
    std::mutex lock;
    bool startCalled = false;
    ServerPtr server;
    std::shared_ptr<Completion> completion = std::make_shared<Completion>();
  };
  std::shared_ptr<State> state_;
};

}  // namespace

ManagedServerPtr NewManagedServer(ServerPtr server) {
  if (!server) return nullptr;
  return std::make_shared<managedServer>(std::move(server));
}

}  // namespace tolvo::lib::http
