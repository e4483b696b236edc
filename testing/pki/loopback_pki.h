// For tests: a CA and a server certificate for 127.0.0.1 (serverAuth), plus an unrelated CA,
// made with the openssl command-line tool in a temporary directory that goes with the object.
// TestPki() is one such set for the whole test program.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/fs/tempdir.h"

namespace tolvo::testpki {

struct Pki {
  lib::fs::TempDir tmp{"test-pki"};
  std::string dir = tmp.path();  // holds ca.pem, srv.pem, srv.key, other.pem
  std::string ca;                // the CA that issued the server certificate
  std::string other_ca;          // a CA that issued nothing here
  std::string cert;              // the server certificate (CN master-0, IP SAN 127.0.0.1)
  std::string key;               // its private key
  bool ok = false;

  Pki() {
    const std::string script =
        "set -e; cd '" + dir +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "
        "/CN=test-ca 2>/dev/null\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj "
        "/CN=other 2>/dev/null\n"
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=master-0 "
        "2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext\n"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days "
        "2 -extfile ext "
        "2>/dev/null\n";
    std::ofstream(dir + "/make.sh") << script;
    ok = std::system(("bash '" + dir + "/make.sh'").c_str()) == 0;
    ca = lib::fs::Slurp(dir + "/ca.pem");
    other_ca = lib::fs::Slurp(dir + "/other.pem");
    cert = lib::fs::Slurp(dir + "/srv.pem");
    key = lib::fs::Slurp(dir + "/srv.key");
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
};

// The set shared by every test of the program, made on first use (check ok before use). It is
// never destroyed, so that servers still stopping at exit never read a freed certificate; its
// directory stays behind.
inline Pki& TestPki() {
  static Pki* pki = new Pki();
  return *pki;
}

}  // namespace tolvo::testpki
