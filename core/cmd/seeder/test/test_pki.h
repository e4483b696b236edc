// The certificates and access keys of the seeder tests.
#pragma once

#include <string>

#include "lib/value/value.h"
#include "testing/pki/loopback_pki.h"

namespace tolvo::cmd::testing_pki {

using testpki::Pki;

// Two entries keyed "m" and "n", the first with the role master, the second with the role node.
// Each is a nested map of id, secret and role, and every call builds the value anew.
inline lib::value::Value AccessKeys() {
  using lib::value::Map;
  using lib::value::Value;
  return Value(Map{{"m", Value(Map{{"access_key_id", "MASTERKEY"},
                                   {"secret_access_key", "m-secret"},
                                   {"role", "master"}})},
                   {"n", Value(Map{{"access_key_id", "NODEKEY"},
                                   {"secret_access_key", "n-secret"},
                                   {"role", "node"}})}});
}

}  // namespace tolvo::cmd::testing_pki
