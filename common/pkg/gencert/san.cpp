// Subject alternative names: normalising lists, building the extension, reading it back and
// comparing.
#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "common/pkg/gencert/gencert.h"
#include "common/pkg/gencert/internal.h"
#include "common/pkg/gencert/ossl.h"
#include "common/pkg/util/util.h"
#include "lib/digest/sha256.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::gencert {

using namespace detail;

namespace {

// Go's net.SplitHostPort: the host of "host:port" or "[host]:port". The port is not checked
// as a number; it may be empty. Anything else (no colon, several colons outside brackets, a
// bare "[v6]", stray brackets) is not host:port.
std::optional<std::string> SplitHostPortHost(const std::string& s) {
  const auto i = s.rfind(':');
  if (i == std::string::npos) return std::nullopt;
  std::string host;
  size_t j = 0, k = 0;
  if (s[0] == '[') {
    const auto end = s.find(']');
    if (end == std::string::npos || end + 1 != i) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  if (s.find('[', j) != std::string::npos) return std::nullopt;
  if (s.find(']', k) != std::string::npos) return std::nullopt;
  return host;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Error AddName(GENERAL_NAMES* names, int type, std::string_view value) {
  GeneralNamePtr gn(GENERAL_NAME_new());
  Asn1StringPtr s(type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new());
  if (!gn || !s || ASN1_STRING_set(s.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return Error::New("cannot encode a subject alternative name: " + OpenSSLError());
  }
  GENERAL_NAME_set0_value(gn.get(), type, s.release());
  if (sk_GENERAL_NAME_push(names, gn.get()) <= 0)
    return Error::New("cannot encode a subject alternative name");
  gn.release();
  return {};
}

}  // namespace

std::vector<std::string> RemovePorts(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    auto host = SplitHostPortHost(e);
    out.push_back(host ? *host : e);
  }
  return out;
}

std::string CanonicalSAN(const std::string& entry) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, entry.c_str(), buf) == 1)
    return inet_ntop(AF_INET, buf, text, sizeof text) ? text : entry;
  if (inet_pton(AF_INET6, entry.c_str(), buf) != 1) return entry;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, buf))
    return inet_ntop(AF_INET, buf + 12, text, sizeof text) ? text : entry;
  return inet_ntop(AF_INET6, buf, text, sizeof text) ? text : entry;
}

std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& e : entries) {
    if (seen.insert(e).second) out.push_back(e);
  }
  return out;
}

namespace detail {

std::vector<std::string> NormaliseSANs(const std::vector<std::string>& entries) {
  std::vector<std::string> hosts = RemovePorts(entries);
  for (std::string& h : hosts) h = CanonicalSAN(h);
  return RemoveDuplicates(hosts);
}

Result<X509ExtPtr> SubjectAltNameExtension(const std::vector<std::string>& entries) {
  std::vector<std::string> dns, emails, ips;
  for (const std::string& e : NormaliseSANs(entries)) {
    if (e.empty()) continue;
    unsigned char buf[16];
    if (inet_pton(AF_INET, e.c_str(), buf) == 1) {
      ips.emplace_back(reinterpret_cast<const char*>(buf), 4);
    } else if (inet_pton(AF_INET6, e.c_str(), buf) == 1) {
      ips.emplace_back(reinterpret_cast<const char*>(buf), 16);
    } else if (!IsASCII(e)) {
      return Fail(Error::New(lib::gofmt::Sprintf("x509: %q cannot be encoded as an IA5String", e)));
    } else if (e.find('@') != std::string::npos) {
      emails.push_back(e);
    } else {
      dns.push_back(e);
    }
  }
  if (dns.empty() && emails.empty() && ips.empty()) return X509ExtPtr();
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) return Fail(Error::New("cannot encode subject alternative names"));
  for (const std::string& d : dns) {
    if (Error err = AddName(names.get(), GEN_DNS, d)) return Fail(err);
  }
  for (const std::string& m : emails) {
    if (Error err = AddName(names.get(), GEN_EMAIL, m)) return Fail(err);
  }
  for (const std::string& ip : ips) {
    if (Error err = AddName(names.get(), GEN_IPADD, ip)) return Fail(err);
  }
  X509ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return Fail(Error::New("cannot encode subject alternative names: " + OpenSSLError()));
  return ext;
}

}  // namespace detail

std::vector<std::string> SubjectAltNamesFromCert(const Certificate& cert) {
  std::vector<std::string> ips, emails, dns;
  if (!cert) return ips;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ClearOpenSSLErrors();
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const auto* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    if (s == nullptr) continue;
    const std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
    if (type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      if (v.size() == 4 && inet_ntop(AF_INET, v.data(), text, sizeof text) != nullptr) {
        ips.emplace_back(text);
      } else if (v.size() == 16 && inet_ntop(AF_INET6, v.data(), text, sizeof text) != nullptr) {
        ips.push_back(CanonicalSAN(text));  // an IPv4-mapped address reads as its IPv4 address
      } else {
        ips.emplace_back(
            "?" + lib::digest::HexEncode(v));  // an address of another length, as Go's IP.String
      }
    } else if (type == GEN_EMAIL) {
      emails.emplace_back(v);
    } else if (type == GEN_DNS) {
      dns.emplace_back(v);
    }
  }
  ips.insert(ips.end(), emails.begin(), emails.end());
  ips.insert(ips.end(), dns.begin(), dns.end());
  return ips;
}

bool ValidateSubjectAltNames(const Certificate& cert, const std::vector<std::string>& expected) {
  std::vector<std::string> want = NormaliseSANs(expected);
  std::vector<std::string> have = SubjectAltNamesFromCert(cert);
  if (want.size() != have.size()) return false;
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  return want == have;
}

}  // namespace tolvo::gencert
