// The agent store server's work on one signed GET of a 4 KiB object in the memory store, as its
// inline handler does it (the HTTP and TLS layers left out): whether the store serves it from
// memory, the signature's check, and the reply. Also the check alone. Each reports the heap
// allocations of one request (operator new, counted for the whole binary).
//
// The request is the one the load tool (bench/protocol) sends: Host, the payload digest, Date and
// Authorization, signed with a node's key; the handler checks it against the real clock, as the
// server does (the Date is taken when the run starts and stays within the clock-skew window).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common/pkg/object-store/remote_handler.h"
#include "common/pkg/object-store/signing.h"
#include "common/pkg/object-store/stores.h"
#include "lib/digest/sha256.h"

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Every allocation through operator new is counted (the other forms end here too). Kept out of
// line: a free() inlined where a new was called looks to GCC like a mismatched pair.
__attribute__((noinline)) void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace os = tolvo::objectstore;

constexpr size_t kObjectBytes = 4096;
constexpr const char* kTarget = "/secret-store/data/node/object";

struct Fixture {
  Fixture()
      : store(std::make_shared<os::InMemStore>()),
        handler({{"M", "ms", "master"}, {"N", "ns", "node"}}, store) {
    (void)store->PutObject("data/node/object", std::string(kObjectBytes, 'x'),
                           std::chrono::system_clock::now());
    request.method = "GET";
    request.url = kTarget;
    request.AddHeader("Host", "127.0.0.1:8443");
    request.AddHeader("x-tolvo-content-sha256", std::string(tolvo::lib::digest::kEmptySha256Hex));
    request.AddHeader("Date", os::FormatHTTPDateUTC(std::chrono::system_clock::now()));
    auto auth = os::SignRequest(request, "N", "ns", tolvo::lib::digest::kEmptySha256Hex);
    request.AddHeader("Authorization", auth ? *auth : "");
  }

  std::shared_ptr<os::InMemStore> store;
  os::RemoteStoreHandler handler;
  os::SignableRequest request;
};

// Allocations per iteration since `start`.
double AllocationsPer(const benchmark::State& state, int64_t start) {
  return static_cast<double>(allocations.load() - start) / static_cast<double>(state.iterations());
}

void BM_HandlerSignedGet4K(benchmark::State& state) {
  Fixture f;
  const int64_t start = allocations.load();
  for (auto _ : state) {
    // One view of the request for every step, as the server makes it.
    const os::RequestView request(f.request);
    os::HandlerResponse res;
    if (!f.handler.ServesFromMemory(request)) {
      state.SkipWithError("not served from memory");
      break;
    }
    auto key = f.handler.AuthenticateKey(request);
    if (!key || !f.handler.ServeFromHead((*key)->Role, request, res) || res.status != 200 ||
        res.Body().size() != kObjectBytes) {
      state.SkipWithError("the request was not served");
      break;
    }
    benchmark::DoNotOptimize(res.headers.data());
  }
  state.counters["allocs_per_request"] = AllocationsPer(state, start);
}

void BM_HandlerVerifyOnly(benchmark::State& state) {
  Fixture f;
  const int64_t start = allocations.load();
  for (auto _ : state) {
    auto key = f.handler.AuthenticateKey(os::RequestView(f.request));
    if (!key) {
      state.SkipWithError("the signature was refused");
      break;
    }
    benchmark::DoNotOptimize(*key);
  }
  state.counters["allocs_per_request"] = AllocationsPer(state, start);
}

BENCHMARK(BM_HandlerSignedGet4K);
BENCHMARK(BM_HandlerVerifyOnly);

}  // namespace
