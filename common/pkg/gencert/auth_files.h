// The four authentication files of a master package, made from their built-in templates
// (common/pkg/authtemplates) with fresh secrets, and re-examined so that exactly the files that
// no longer fit are made anew.
//
//   file                      holds                                            re-made when
//   basic_auth.csv            "<password>,admin,admin,system:masters\n"        no admin line, or
//   the
//                                                                              password is not
//                                                                              base64
//   known_tokens.csv          nine "<token>,<user>,<uid>[,<group>]\n" lines    any line differs
//   from
//                                                                              the template's tail
//   abac-authz-policy.jsonl   seven fixed JSON policy lines                    not the built-in
//   text config                    the administrator's kubeconfig: one cluster,     cluster name,
//   CAs,
//                             three users (basic auth, token, client cert),    users or first
//                             one context                                      endpoint differ
//
// A new password or token always brings a new kubeconfig. Passwords and tokens are 32
// characters of standard base64 drawn from the system's cryptographic source; a failure of
// that source fails the operation (no token is made from bytes it did not fill).
//
// What the files grant is the cluster's design: the policy gives every listed user and group
// full access, the kubelet pair among them (shared by all workers), and the kubeconfig holds
// the admin password, token and client key. The files are secrets; nothing here logs them.
//
// Re-examination prints one line per re-made file on standard output ("wrong basic auth:
// '<why>", "wrong known tokens: '<why>'", "wrong abac authz policy: '<why>'", "wrong admin
// client secret: '<why>'"). No key material or secret is printed.
//
// Not thread-safe per record; the functions share nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::gencert {

// Strict standard base64 (RFC 4648, closing "=" required; CR and LF are skipped). Empty on a
// malformed input, with ok set to false.
std::string Base64StdDecode(std::string_view in, bool* ok);
std::string Base64StdEncode(std::string_view in);
// The decoded field, or the field unchanged when it is not base64.
std::string SafeBase64Decode(std::string_view in);

// The values the files are made from and checked against.
struct AuthParams {
  std::string cluster_name;
  std::string k8s_version;
  std::string ca_crt;       // the cluster CA certificate (PEM)
  std::string kubecfg_crt;  // the "kubecfg" pair (PEM)
  std::string kubecfg_key;
  std::vector<std::string> master_endpoints;  // "host:port" URL authorities, never empty
  std::vector<std::string> extra_cas;         // further CA certificates for the kubeconfig
};

// The four authentication files. A field holds its file either in standard base64 (as made
// here) or as the raw text (as unpacked from an archive); the getters return the raw text in
// both cases.
struct AuthFiles {
  std::string BasicAuth;          // "basic_auth.csv"
  std::string KnownTokens;        // "known_tokens.csv"
  std::string AbacAuthzPolicy;    // "abac-authz-policy.jsonl"
  std::string AdminClientSecret;  // "config"

  std::string GetBasicAuth() const;
  std::string GetKnownTokens() const;
  std::string GetAbacAuthzPolicy() const;
  std::string GetAdminClientSecret() const;

  // Re-examines the four files in order and re-makes (in base64) the ones that fail; true when
  // any was re-made. A rendering error ends it; the fields re-made before it stay changed.
  Result<bool> ValidateAndUpdate(const AuthParams& p);
};

// Four new files (all fields in base64).
Result<AuthFiles> CreateAuthFiles(const AuthParams& p);

namespace detail {

// 32 characters of standard base64 of 32 random bytes.
Result<std::string> GenerateToken();
// The CA, then each further certificate not taken yet, each trimmed, joined by line ends (none
// after the last).
std::string JoinCAs(std::string_view ca, const std::vector<std::string>& extra);
// Whether both texts hold the same lines, in any order.
bool IsEqualCAs(std::string_view a, std::string_view b);

// The four templates parsed into one set (named "masterSecrets", no added functions), parsed
// once per process.
class TemplateEngine {
 public:
  static Result<TemplateEngine> Create();
  struct Secret {
    std::string text;
    std::string value;  // the password or administrator token the text holds
  };
  Result<Secret> BasicAuth() const;
  Result<Secret> KnownTokens() const;
  Result<std::string> AbacAuthzPolicy() const;
  Result<std::string> AdminClientSecret(const AuthParams& p, const std::string& password,
                                        const std::string& admin_token) const;

 private:
  static Result<TemplateEngine> Parse();
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The checks; each returns why the file does not fit.
Result<std::string> ValidateBasicAuth(std::string_view text);    // the password
Result<std::string> ValidateKnownTokens(std::string_view text);  // the administrator's token
Error ValidateAbacAuthzPolicy(std::string_view text);
Error ValidateAdminClientSecret(std::string_view text, const AuthParams& p,
                                const std::string& password, const std::string& admin_token);

}  // namespace detail
}  // namespace tolvo::gencert
