// For tests: the fake vCloud Director over HTTPS on loopback with the program's test
// certificates; a client trusts it with testpki::TestPki().ca as its root.
#pragma once

#include <memory>

#include "lib/errors/errors.h"
#include "testing/fakevcd/fake_vcd.h"
#include "testing/pki/loopback_pki.h"

namespace tolvo::testing::fakevcd {

inline Result<std::unique_ptr<FakeVcd>> StartOnTestPki(Options options = {}) {
  const testpki::Pki& pki = testpki::TestPki();
  if (!pki.ok) return Fail(Error::New("openssl could not make the test certificates"));
  options.cert_pem = pki.cert;
  options.key_pem = pki.key;
  return FakeVcd::Start(std::move(options));
}

}  // namespace tolvo::testing::fakevcd
