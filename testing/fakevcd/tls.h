// The fake vCloud Director over HTTPS with a certificate of the test CA, made by the openssl
// command once per test binary; clients trust TestPki().ca.
#pragma once

#include <memory>

#include "testing/fakevcd/fake_vcd.h"
#include "testing/pki/loopback_pki.h"

namespace tolvo::testing::fakevcd {

inline testpki::Pki& TestPki() {
  static testpki::Pki* pki = new testpki::Pki();
  return *pki;
}

inline Result<std::unique_ptr<FakeVcd>> StartTLS(Options options = {}) {
  if (!TestPki().ok) return Fail(Error::New("openssl could not make the test certificates"));
  options.cert_pem = TestPki().cert;
  options.key_pem = TestPki().key;
  return FakeVcd::Start(std::move(options));
}

}  // namespace tolvo::testing::fakevcd
