// A CA and a server certificate for 127.0.0.1 made with the openssl tool, for the tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/value/value.h"

namespace tolvo::cmd::testing_pki {

inline std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Pki {
  std::string dir, ca, cert, key;
  Pki() {
    char tmpl[] = "/tmp/seeder-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string script =
        "set -e; cd '" + dir + "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null\n"
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=master-0 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext\n"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext "
        "2>/dev/null\n";
    std::ofstream(dir + "/make.sh") << script;
    (void)std::system(("bash '" + dir + "/make.sh'").c_str());
    ca = ReadAll(dir + "/ca.pem");
    cert = ReadAll(dir + "/srv.pem");
    key = ReadAll(dir + "/srv.key");
  }
  ~Pki() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
};

inline lib::value::Value AccessKeys() {
  using lib::value::Map;
  using lib::value::Value;
  return Value(Map{{"m", Value(Map{{"access_key_id", "MASTERKEY"}, {"secret_access_key", "m-secret"}, {"role", "master"}})},
                   {"n", Value(Map{{"access_key_id", "NODEKEY"}, {"secret_access_key", "n-secret"}, {"role", "node"}})}});
}

}  // namespace tolvo::cmd::testing_pki
