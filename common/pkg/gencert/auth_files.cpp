/*
 * Makes and checks the four authentication files of a cluster: a password list, a token list, an
 * authorization policy and an administrator's kubeconfig. Each is rendered from a built-in
 * template and kept as base64. The password and the administrator's token tie the files together:
 * they are drawn while the first two files are rendered and then written into the kubeconfig, so
 * the kubeconfig has to come last. Checking follows the same order, recovers both secrets from the
 * files that pass, and renders anew just the files that fail. A new password or token can
 * therefore make the kubeconfig fail its own check and be rebuilt in the same run.
 */
#include "common/pkg/gencert/auth_files.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "common/pkg/authtemplates/authtemplates.h"
#include "lib/base64/base64.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gotemplate/gotemplate.h"
#include "lib/value/value.h"
#include "lib/yaml/yaml.h"

namespace tolvo::gencert {

using lib::gofmt::Errorf;
using lib::gofmt::Sprintf;
using lib::value::Value;

namespace {

// These names serve both as asset names and as the names under which the templates are registered,
// so they must agree with the built-in files.
constexpr const char* kBasicAuth = "basic_auth.csv";
constexpr const char* kKnownTokens = "known_tokens.csv";
constexpr const char* kAbacPolicy = "abac-authz-policy.jsonl";
constexpr const char* kAdminConfig = "config";
// This is what follows the password in the password list; ValidateBasicAuth takes everything
// before it as the password.
constexpr std::string_view kAdminMarker = ",admin,admin,system:masters";
// This is the placeholder exactly as the template spells it; ValidateKnownTokens uses it to find
// the administrator's line.
constexpr std::string_view kAdminTokenPlaceholder = "{{.adminToken}}";
constexpr size_t kTokenChars = 32;
// 32 bytes become 44 base64 characters, the last one padding. Cutting them to 32 characters leaves
// 8 whole groups of 4, which still decode cleanly and carry 192 random bits.
constexpr size_t kTokenRandomBytes = 32;

// The placeholders of the token list other than the administrator's, in template order.
constexpr const char* kOtherTokens[] = {
    "kubeToken",      "kubeletToken", "controllerManagerToken", "dnsToken",
    "schedulerToken", "loggingToken", "monitoringToken",        "kubeproxyToken"};

// The pieces of a text split at every line end (a final line end leaves an empty last piece).
std::vector<std::string_view> SplitLines(std::string_view s) {
  // The pieces are views into the given text, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One fixed text is used for every decoding failure, so the message never repeats the secret.
Error Base64Error() { return Error::New("illegal base64 data"); }

void Print(const std::string& line) {
  // fputs adds no line end, so the caller's text brings its own. The flush makes the message
  // appear at once even when the output is a pipe.
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// ---- the kubeconfig as the check reads it ----

struct KubeconfigUser {
  // The certificate and key hold decoded bytes, ready to be compared with the parameters; the
  // other fields are text as written.
  std::string name, username, password, token, client_cert, client_key;
};
struct Kubeconfig {
  // This is kept apart from the name so that a file without clusters gets its own error and not
  // one about an empty name.
  bool has_cluster = false;
  std::string cluster_name, server, ca_data;
  std::vector<KubeconfigUser> users;
};

Error FieldError(std::string_view kind, std::string_view field) {
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type string", kind, field);
}

// A text field of a map (absent: empty); bytes fields are base64 as in the JSON form.
Error ReadText(const Value& m, std::string_view key, bool bytes, std::string* out) {
  const Value* v = m.Find(key);
  // An absent or null field leaves the target as it was, which is empty for the records built
  // below.
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return FieldError(v->TypeName(), key);
  if (!bytes) {
    *out = v->AsString();
    return {};
  }
  // On a decoding failure the target is left empty and the error is returned; the callers then
  // drop the whole record.
  bool ok = false;
  *out = Base64StdDecode(v->AsString(), &ok);
  if (!ok) return Errorf("illegal base64 data in field %s", key);
  return {};
}

Result<Kubeconfig> DecodeKubeconfig(const Value& doc) {
  Kubeconfig k;
  if (!doc.IsMap())
    return Fail(
        Errorf("json: cannot unmarshal %s into Go value of type v1.Config", doc.TypeName()));
  if (const Value* clusters = doc.Find("clusters"); clusters != nullptr && !clusters->IsNull()) {
    if (!clusters->IsList()) return Fail(Error::New("json: cannot unmarshal clusters: not a list"));
    // Only the first cluster is read; further ones have no influence on the check.
    if (!clusters->AsList().empty()) {
      const Value& c = clusters->AsList().front();
      k.has_cluster = true;
      if (Error e = ReadText(c, "name", false, &k.cluster_name)) return Fail(e);
      if (const Value* body = c.Find("cluster"); body != nullptr && body->IsMap()) {
        if (Error e = ReadText(*body, "server", false, &k.server)) return Fail(e);
        if (Error e = ReadText(*body, "certificate-authority-data", true, &k.ca_data))
          return Fail(e);
      }
    }
  }
  if (const Value* users = doc.Find("users"); users != nullptr && !users->IsNull()) {
    if (!users->IsList()) return Fail(Error::New("json: cannot unmarshal users: not a list"));
    for (const Value& u : users->AsList()) {
      KubeconfigUser user;
      if (Error e = ReadText(u, "name", false, &user.name)) return Fail(e);
      // A user without a body is still kept under its name with empty credentials, so the later
      // comparison sees it.
      if (const Value* body = u.Find("user"); body != nullptr && body->IsMap()) {
        // Each row names the key, says whether its value is base64, and points at the field to
        // fill. The pointers refer to the local record, so all reads must be done before it is
        // moved into the list.
        for (auto [key, bytes, out] :
             {std::tuple{"username", false, &user.username},
              std::tuple{"password", false, &user.password},
              std::tuple{"token", false, &user.token},
              std::tuple{"client-certificate-data", true, &user.client_cert},
              std::tuple{"client-key-data", true, &user.client_key}}) {
          if (Error e = ReadText(*body, key, bytes, out)) return Fail(e);
        }
      }
      k.users.push_back(std::move(user));
    }
  }
  return k;
}

Error ValidateAuthInfo(const std::string& cluster, const std::vector<KubeconfigUser>& users,
                       const AuthParams& p, const std::string& password, const std::string& token) {
  for (const auto& u : users) {
    // The name of an entry decides which credentials it must hold. For cluster "c1" the accepted
    // names are c1-admin-basic-auth, c1-admin-token and c1-admin, and any other name is an error.
    if (u.name == cluster + "-admin-basic-auth") {
      if (u.username != "admin" || u.password != password)
        return Error::New("wrong admin ot password");
    } else if (u.name == cluster + "-admin-token") {
      if (u.token != token) return Error::New("wrong token");
    } else if (u.name == cluster + "-admin") {
      if (u.client_cert != p.kubecfg_crt) return Error::New("wrong certificate");
      if (u.client_key != p.kubecfg_key) return Error::New("wrong private key");
    } else {
      return Errorf("unexpected auth info: '%s'", u.name);
    }
  }
  return {};
}

Error ValidateMasterAddress(const std::string& server, const std::vector<std::string>& endpoints) {
  const std::string& first = endpoints.empty() ? std::string() : endpoints.front();
  if (server.size() < first.size() ||
      server.compare(server.size() - first.size(), first.size(), first) != 0) {
    return Errorf("wrong master address '%s'; must be '%s'", server, first);
  }
  return {};
}

}  // namespace

// ---- base64 ----

std::string Base64StdEncode(std::string_view in) { return lib::base64::Encode(in); }

std::string Base64StdDecode(std::string_view in, bool* ok) {
  // Line breaks inside the input are skipped, so wrapped base64 is accepted. A failure gives an
  // empty string, and only the flag tells it from an empty result.
  auto out = lib::base64::Decode(in, {.skip = lib::base64::Skip::kLineBreaks, .strict = true});
  *ok = out.has_value();
  return out ? std::move(*out) : std::string();
}

// Input that does not decode is returned unchanged, so a record may hold its files encoded or raw.
// Raw lists contain commas and the raw policy braces, which are outside the base64 alphabet.
std::string SafeBase64Decode(std::string_view in) {
  bool ok = false;
  std::string out = Base64StdDecode(in, &ok);
  return ok ? out : std::string(in);
}

std::string AuthFiles::GetBasicAuth() const { return SafeBase64Decode(BasicAuth); }
std::string AuthFiles::GetKnownTokens() const { return SafeBase64Decode(KnownTokens); }
std::string AuthFiles::GetAbacAuthzPolicy() const { return SafeBase64Decode(AbacAuthzPolicy); }
std::string AuthFiles::GetAdminClientSecret() const { return SafeBase64Decode(AdminClientSecret); }

namespace detail {

Result<std::string> GenerateToken() {
  unsigned char raw[kTokenRandomBytes];
  // RAND_bytes reports success with 1 alone; for any other result the buffer must not be used.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return Fail(Error::New("the system's random source failed; no token was made"));
  }
  std::string token =
      Base64StdEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  token.resize(kTokenChars);
  return token;
}

std::string JoinCAs(std::string_view ca, const std::vector<std::string>& extra) {
  // Certificates are compared after trimming, so the same one with a different line end is added
  // once. With "A\n" and the extras "B" and "A " the result is "A\nB", without a final line end.
  // The views point into the arguments, which outlive this call.
  std::vector<std::string_view> taken{TrimSpace(ca)};
  std::string out(taken.front());
  for (const auto& e : extra) {
    const std::string_view t = TrimSpace(e);
    if (std::find(taken.begin(), taken.end(), t) != taken.end()) continue;
    taken.push_back(t);
    out += '\n';
    out += t;
  }
  return out;
}

// Sorting the lines makes the order of the certificates irrelevant: "A\nB" equals "B\nA". The
// number of lines still counts, so an additional line end at the close makes a difference.
bool IsEqualCAs(std::string_view a, std::string_view b) {
  auto la = SplitLines(a), lb = SplitLines(b);
  std::sort(la.begin(), la.end());
  std::sort(lb.begin(), lb.end());
  return la == lb;
}

// ---- the template engine ----

struct TemplateEngine::Impl {
  lib::gotemplate::Template set{"masterSecrets"};
};

// The parsed set is immutable and executing it is thread-safe, so one parse serves the
// process (the templates are built in; a parse error would come back on every call alike).
Result<TemplateEngine> TemplateEngine::Create() {
  // A local static is initialized once even when several threads arrive together. The returned
  // copies share the parsed set through their pointer.
  static const Result<TemplateEngine> parsed = Parse();
  return parsed;
}

Result<TemplateEngine> TemplateEngine::Parse() {
  auto impl = std::make_shared<Impl>();
  auto names = authtemplates::AssetDir("");
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    // Each asset is registered under its own file name, which is the name Render later asks for.
    if (Error e = impl->set.ParseFile(name, authtemplates::MustAsset(name))) return Fail(e);
  }
  TemplateEngine engine;
  engine.impl_ = std::move(impl);
  return engine;
}

namespace {
Result<std::string> Render(const lib::gotemplate::Template& set, const char* name,
                           const Value& data) {
  std::string out;
  // Text written before a failure is dropped with the error, so no half-rendered file gets out.
  if (Error e = set.ExecuteTemplate(out, name, data)) return Fail(e);
  return out;
}
}  // namespace

Result<TemplateEngine::Secret> TemplateEngine::BasicAuth() const {
  auto password = GenerateToken();
  if (!password) return Fail(password.error());
  // The password is copied into the template data because the original is still needed for the
  // result.
  lib::value::Map data{{"adminPassword", *password}};
  auto text = Render(impl_->set, kBasicAuth, Value(std::move(data)));
  if (!text) return Fail(text.error());
  // The plain password travels beside the rendered text so that the kubeconfig can be built
  // without parsing the list again.
  return Secret{std::move(*text), std::move(*password)};
}

Result<TemplateEngine::Secret> TemplateEngine::KnownTokens() const {
  auto admin = GenerateToken();
  if (!admin) return Fail(admin.error());
  lib::value::Map data{{"adminToken", *admin}};
  // Each component gets a token of its own. They are not handed back, since only the
  // administrator's token appears in another file.
  for (const char* name : kOtherTokens) {
    auto t = GenerateToken();
    if (!t) return Fail(t.error());
    data[name] = *t;
  }
  auto text = Render(impl_->set, kKnownTokens, Value(std::move(data)));
  if (!text) return Fail(text.error());
  return Secret{std::move(*text), std::move(*admin)};
}

Result<std::string> TemplateEngine::AbacAuthzPolicy() const {
  // The template gets no data, and the check compares a policy with the raw asset. The template
  // must therefore stay free of placeholders, or a fresh policy would fail its check on every run.
  return Render(impl_->set, kAbacPolicy, Value(lib::value::Map{}));
}

Result<std::string> TemplateEngine::AdminClientSecret(const AuthParams& p,
                                                      const std::string& password,
                                                      const std::string& admin_token) const {
  lib::value::List endpoints(p.master_endpoints.begin(), p.master_endpoints.end());
  // Certificates and the key go in as base64, matching the data fields that DecodeKubeconfig
  // decodes; the password and token go in as plain text. The CA bundle is joined by the same
  // function that the check uses, so both sides agree on duplicates and spacing.
  lib::value::Map data{{"clusterName", p.cluster_name},
                       {"k8sVersion", p.k8s_version},
                       {"caCrt", Base64StdEncode(JoinCAs(p.ca_crt, p.extra_cas))},
                       {"kubecfgCrt", Base64StdEncode(p.kubecfg_crt)},
                       {"kubecfgKey", Base64StdEncode(p.kubecfg_key)},
                       {"adminPassword", password},
                       {"adminToken", admin_token},
                       {"masterAddressesAll", Value(std::move(endpoints))}};
  return Render(impl_->set, kAdminConfig, Value(std::move(data)));
}

// ---- the checks ----

Result<std::string> ValidateBasicAuth(std::string_view text) {
  const size_t at = text.find(kAdminMarker);
  if (at == std::string_view::npos) return Fail(Error::New("wrong basic_auth.csv"));
  const std::string_view password = text.substr(0, at);
  // Decoding only tests the form. The password in use is the encoded text itself, not the bytes
  // behind it.
  bool ok = false;
  (void)Base64StdDecode(password, &ok);
  if (!ok) return Fail(Errorf("incorrect adminPassword: '%v'", Base64Error()));
  // The password is copied out, because the view refers to a text that the caller may hold only as
  // a temporary.
  return std::string(password);
}

Result<std::string> ValidateKnownTokens(std::string_view text) {
  // The template text is held in a local variable because the pieces in want are views into it.
  const std::string tmpl = authtemplates::MustAsset(kKnownTokens);
  const auto want = SplitLines(tmpl);
  const auto got = SplitLines(text);
  if (want.size() != got.size()) return Fail(Error::New(""));
  std::string admin;
  // The last piece is left out: after a final line end it is empty, and having no comma it would
  // fail the test below.
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    // Everything from the first comma on must equal the template line, so user names, groups and
    // line order are fixed and just the token before the comma may differ.
    const size_t wc = want[i].find(','), gc = got[i].find(',');
    if (wc == std::string_view::npos || gc == std::string_view::npos ||
        want[i].substr(wc) != got[i].substr(gc)) {
      return Fail(Error::New(""));
    }
    const std::string_view token = got[i].substr(0, gc);
    bool ok = false;
    (void)Base64StdDecode(token, &ok);
    if (!ok) return Fail(Errorf("incorrect token: '%v'", Base64Error()));
    // The template's line shows which token belongs to the administrator; the token itself carries
    // no mark.
    if (want[i].substr(0, kAdminTokenPlaceholder.size()) == kAdminTokenPlaceholder)
      admin = std::string(token);
  }
  return admin;
}

Error ValidateAbacAuthzPolicy(std::string_view text) {
  // The policy holds no secret and no parameter, so it can be compared byte for byte.
  if (text != authtemplates::MustAsset(kAbacPolicy))
    return Error::New("wrong abac-authz-policy.jsonl");
  return {};
}

Error ValidateAdminClientSecret(std::string_view text, const AuthParams& p,
                                const std::string& password, const std::string& admin_token) {
  if (text.empty()) return Error::New("admin client secret is empty");
  auto doc = lib::yaml::Parse(text);
  if (!doc)
    return Errorf("failed to convert admin-client-secret from yaml to json: '%v'", doc.error());
  auto cfg = DecodeKubeconfig(*doc);
  if (!cfg) return Errorf("failed to decode v1.Config: '%v'", cfg.error());
  if (!cfg->has_cluster) return Error::New("admin client secret holds no cluster");
  if (cfg->cluster_name != p.cluster_name) {
    return Errorf("wrong cluster name '%s'; must be '%s'", cfg->cluster_name, p.cluster_name);
  }
  // The expected bundle is built from the current parameters, so adding an extra CA makes an older
  // kubeconfig fail and be rendered again.
  if (!IsEqualCAs(cfg->ca_data, JoinCAs(p.ca_crt, p.extra_cas))) return Error::New("wrong CAs");
  if (Error e = ValidateAuthInfo(p.cluster_name, cfg->users, p, password, admin_token)) return e;
  return ValidateMasterAddress(cfg->server, p.master_endpoints);
}

}  // namespace detail

Result<AuthFiles> CreateAuthFiles(const AuthParams& p) {
  auto engine = detail::TemplateEngine::Create();
  if (!engine) return Fail(engine.error());
  // The first two files come before the kubeconfig because their secrets are written into it. Any
  // failure returns without a partial set.
  auto basic = engine->BasicAuth();
  if (!basic) return Fail(basic.error());
  auto tokens = engine->KnownTokens();
  if (!tokens) return Fail(tokens.error());
  auto policy = engine->AbacAuthzPolicy();
  if (!policy) return Fail(policy.error());
  auto config = engine->AdminClientSecret(p, basic->value, tokens->value);
  if (!config) return Fail(config.error());
  // The values follow the field order of AuthFiles, so the order here must change with the order
  // there.
  return AuthFiles{Base64StdEncode(basic->text), Base64StdEncode(tokens->text),
                   Base64StdEncode(*policy), Base64StdEncode(*config)};
}

// The checks read the files through the getters, so a record in either form is examined by its
// text (the raw texts never decode as base64).
Result<bool> AuthFiles::ValidateAndUpdate(const AuthParams& p) {
  auto engine = detail::TemplateEngine::Create();
  if (!engine) return Fail(engine.error());
  // Becomes true as soon as one file is replaced, which tells the caller that the record differs
  // from the one it passed in. Files that pass are left exactly as they were, raw or encoded.
  bool updated = false;

  std::string password;
  // A valid list keeps its password, so existing logins go on working; only a list that fails gets
  // a new one.
  if (auto pw = detail::ValidateBasicAuth(GetBasicAuth()); pw) {
    password = std::move(*pw);
  } else {
    Print(Sprintf("wrong basic auth: '%+v\n", pw.error().Text()));
    auto fresh = engine->BasicAuth();
    if (!fresh) return Fail(fresh.error());
    BasicAuth = Base64StdEncode(fresh->text);
    // From here on the variable holds the password in force, whether kept or new, and the
    // kubeconfig is judged against it.
    password = std::move(fresh->value);
    updated = true;
  }

  std::string token;
  if (auto t = detail::ValidateKnownTokens(GetKnownTokens()); t) {
    token = std::move(*t);
  } else {
    Print(Sprintf("wrong known tokens: '%+v'\n", t.error().Text()));
    auto fresh = engine->KnownTokens();
    if (!fresh) return Fail(fresh.error());
    // Replacing the list renews the tokens of all components, not just the administrator's.
    KnownTokens = Base64StdEncode(fresh->text);
    token = std::move(fresh->value);
    updated = true;
  }

  if (Error e = detail::ValidateAbacAuthzPolicy(GetAbacAuthzPolicy())) {
    Print(Sprintf("wrong abac authz policy: '%+v'\n", e.Text()));
    auto fresh = engine->AbacAuthzPolicy();
    if (!fresh) return Fail(fresh.error());
    AbacAuthzPolicy = Base64StdEncode(*fresh);
    updated = true;
  }

  // This check has to run last, after both secrets are settled. If the password was renewed above,
  // an old kubeconfig still carries the former one, fails here and is rendered with the new one.
  if (Error e = detail::ValidateAdminClientSecret(GetAdminClientSecret(), p, password, token)) {
    Print(Sprintf("wrong admin client secret: '%+v'\n", e.Text()));
    auto fresh = engine->AdminClientSecret(p, password, token);
    if (!fresh) return Fail(fresh.error());
    AdminClientSecret = Base64StdEncode(*fresh);
    updated = true;
  }
  return updated;
}

}  // namespace tolvo::gencert
