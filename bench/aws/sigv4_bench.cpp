// Signature Version 4 of the requests the S3 store sends every pass: a listing (query, no body)
// and a put of a 4 KiB secret package, with and without the body's SHA-256 (the payload hash is
// computed once per request in any case). The baseline is the SHA-256 of the 4 KiB body alone.
#include <benchmark/benchmark.h>

#include "lib/aws/sigv4.h"

namespace {

using namespace tolvo::lib::aws;

const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                         "session-token"};
const SigningScope kScope{"eu-west-1", "s3"};
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

void BM_Sha256Of4KiB(benchmark::State& state) {
  const std::string body(4096, 'p');
  for (auto _ : state) benchmark::DoNotOptimize(Sha256Hex(body));
}
BENCHMARK(BM_Sha256Of4KiB);

void BM_SignListing(benchmark::State& state) {
  SignRequest req{"GET", "tolvo-secrets.s3.eu-west-1.amazonaws.com",
                  "/",   {{"list-type", "2"}, {"prefix", "data/master/"}},
                  {},    Sha256Hex("")};
  req.headers = {{"x-amz-content-sha256", req.payload_sha256}};
  for (auto _ : state) benchmark::DoNotOptimize(Sign(req, kCreds, kScope, kNow));
}
BENCHMARK(BM_SignListing);

void BM_SignPut4KiB(benchmark::State& state) {
  const std::string body(4096, 'p');
  for (auto _ : state) {
    SignRequest req{"PUT",
                    "tolvo-secrets.s3.eu-west-1.amazonaws.com",
                    "/data/master/secrets-1767225600.tar.gz",
                    {},
                    {},
                    Sha256Hex(body)};
    req.headers = {{"x-amz-content-sha256", req.payload_sha256}};
    benchmark::DoNotOptimize(Sign(req, kCreds, kScope, kNow));
  }
}
BENCHMARK(BM_SignPut4KiB);

}  // namespace

BENCHMARK_MAIN();
