// Kubeconfig loading: the current context's cluster and user, credentials kept in memory.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/base64/base64.h"
#include "lib/kube/kube.h"
#include "lib/value/value.h"
#include "lib/yaml/yaml.h"

namespace tolvo::lib::kube {
namespace {

using value::Value;

Error Invalid(const std::string& /*where*/, const std::string& what) {
  return Error::New("invalid kubeconfig: " + what);
}

// Standard base64 (padding optional, whitespace ignored), as the kubeconfig's *-data fields.
Result<std::string> DecodeBase64(std::string_view in) {
  return base64::Decode(in,
                        {.padding = base64::Padding::kOptional, .skip = base64::Skip::kWhitespace});
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an error of kind kNotExist; a read that breaks off later
  // gives one without a kind.
  if (!in) return Fail(Error::New("cannot read " + path).WithKind(errors::kNotExist));
  std::ostringstream ss;
  // For an empty file this sets the fail bit on ss and not on in, so the check below lets it
  // through as an empty string.
  ss << in.rdbuf();
  if (in.bad()) return Fail(Error::New("cannot read " + path));
  return ss.str();
}

// A null or non-map m, a missing key and a value that is not a string all read as empty. Callers
// can therefore pass on a lookup that found nothing, but cannot tell an absent field from one of
// the wrong type.
std::string Str(const Value* m, std::string_view key) {
  if (m == nullptr || !m->IsMap()) return {};
  const Value* v = m->Find(key);
  if (v == nullptr || !v->IsString()) return {};
  return v->AsString();
}

bool Bool(const Value* m, std::string_view key) {
  if (m == nullptr || !m->IsMap()) return false;
  const Value* v = m->Find(key);
  // Only a real boolean counts: the quoted string "true" reads as false, so it does not switch off
  // the certificate check.
  return v != nullptr && v->IsBool() && v->AsBool();
}

// The entry of a named list ("clusters", "users", "contexts") with the name, or null.
const Value* Named(const Value& root, std::string_view list, std::string_view field,
                   const std::string& name) {
  // The result points into root, which must outlive it. For "clusters", "cluster" and "dev" it
  // finds the entry whose name is dev and returns the map under its "cluster" key.
  const Value* l = root.Find(list);
  if (l == nullptr || !l->IsList()) return nullptr;
  for (const Value& e : l->AsList()) {
    if (!e.IsMap()) continue;
    if (Str(&e, "name") == name) {
      // The first entry with the name decides: if its inner field is missing or not a map, the
      // answer is null and later entries with the same name are not tried.
      const Value* inner = e.Find(field);
      return inner != nullptr && inner->IsMap() ? inner : nullptr;
    }
  }
  return nullptr;
}

// The inline data of a field, or the content of the file its companion names.
Result<std::string> Material(const Value* m, std::string_view data_key, std::string_view file_key,
                             const std::string& base_dir, const std::string& where) {
  // Inline data wins over the file. Inline data that does not decode is an error and does not fall
  // back to the file, and the message names the field, not its content.
  const std::string data = Str(m, data_key);
  if (!data.empty()) {
    auto decoded = DecodeBase64(data);
    if (!decoded) return Fail(Invalid(where, std::string(data_key) + " is not valid base64"));
    return *decoded;
  }
  std::string file = Str(m, file_key);
  // Neither form given is a success with an empty string; the caller decides whether the material
  // is required.
  if (file.empty()) return std::string();
  // With base_dir "/etc/k", "pki/ca.pem" becomes "/etc/k/pki/ca.pem"; an absolute name is used as
  // it is.
  if (file[0] != '/' && !base_dir.empty()) file = base_dir + "/" + file;
  auto content = ReadWhole(file);
  if (!content)
    return Fail(Error::Wrap(content.error(), "invalid kubeconfig: " + std::string(file_key)));
  return *content;
}

}  // namespace

Result<RestConfig> ParseKubeconfig(std::string_view text, const std::string& base_dir) {
  const std::string where;
  auto parsed = yaml::Parse(text);
  // The parser's message may quote the document; only say that it failed.
  if (!parsed) return Fail(Invalid(where, "not a YAML document"));
  const Value& root = *parsed;
  if (!root.IsMap()) return Fail(Invalid(where, "no configuration has been provided"));

  // The current context names the cluster and the user, so it has to be resolved before either can
  // be looked up.
  const std::string current = Str(&root, "current-context");
  if (current.empty()) return Fail(Invalid(where, "no current context"));
  const Value* ctx = Named(root, "contexts", "context", current);
  if (ctx == nullptr) return Fail(Invalid(where, "context \"" + current + "\" not found"));
  const std::string cluster_name = Str(ctx, "cluster");
  const std::string user_name = Str(ctx, "user");
  const Value* cluster = Named(root, "clusters", "cluster", cluster_name);
  if (cluster == nullptr) return Fail(Invalid(where, "cluster \"" + cluster_name + "\" not found"));
  // A context without a user is allowed and yields no credentials, but a user that is named and
  // not found is an error, so a typing mistake does not lead to anonymous requests.
  const Value* user = user_name.empty() ? nullptr : Named(root, "users", "user", user_name);
  if (!user_name.empty() && user == nullptr)
    return Fail(Invalid(where, "user \"" + user_name + "\" not found"));

  RestConfig cfg;
  // Trailing slashes are dropped before the emptiness check, so a server of just "/" is refused
  // like a missing one.
  cfg.host = Str(cluster, "server");
  while (!cfg.host.empty() && cfg.host.back() == '/') cfg.host.pop_back();
  if (cfg.host.empty())
    return Fail(Invalid(where, "cluster \"" + cluster_name + "\" has no server"));
  cfg.insecure = Bool(cluster, "insecure-skip-tls-verify");

  auto ca =
      Material(cluster, "certificate-authority-data", "certificate-authority", base_dir, where);
  if (!ca) return Fail(ca.error());
  cfg.ca_pem = std::move(*ca);
  // A CA together with the insecure flag is a contradiction, and it is refused instead of quietly
  // ignoring one of them. The check has to wait until the CA is loaded, as it may come from a
  // file.
  if (cfg.insecure && !cfg.ca_pem.empty())
    return Fail(Invalid(
        where, "specifying a root certificates file with the insecure flag is not allowed"));

  if (user != nullptr) {
    auto cert = Material(user, "client-certificate-data", "client-certificate", base_dir, where);
    if (!cert) return Fail(cert.error());
    auto key = Material(user, "client-key-data", "client-key", base_dir, where);
    if (!key) return Fail(key.error());
    cfg.cert_pem = std::move(*cert);
    cfg.key_pem = std::move(*key);
    // Comparing the two empty() results is true when exactly one is present; both or neither pass.
    if (cfg.cert_pem.empty() != cfg.key_pem.empty())
      return Fail(Invalid(where, "client certificate and key must be given together"));
    cfg.bearer_token = Str(user, "token");
    // The token file is read only when there is no inline token, so a missing file does no harm
    // beside one.
    if (cfg.bearer_token.empty()) {
      auto token = Material(user, "", "tokenFile", base_dir, where);
      if (!token) return Fail(token.error());
      cfg.bearer_token = std::move(*token);
      // Files usually end in a line break, which would otherwise end up inside the Authorization
      // header: "abc\r\n" becomes "abc". Blanks are kept.
      while (!cfg.bearer_token.empty() &&
             (cfg.bearer_token.back() == '\n' || cfg.bearer_token.back() == '\r'))
        cfg.bearer_token.pop_back();
    }
  }
  return cfg;
}

Result<RestConfig> LoadKubeconfig(const std::string& path) {
  auto text = ReadWhole(path);
  // Returned without wrapping, because ReadWhole has already put the path in its message.
  if (!text) return Fail(text.error());
  std::string dir;
  // "/etc/k/config" gives "/etc/k" and "/config" gives "/". A bare "config" leaves dir empty, and
  // the call below then uses ".", the working directory.
  if (auto slash = path.rfind('/'); slash != std::string::npos)
    dir = path.substr(0, slash == 0 ? 1 : slash);
  auto cfg = ParseKubeconfig(*text, dir.empty() ? std::string(".") : dir);
  if (!cfg) return Fail(Error::Wrap(cfg.error(), "loading kubeconfig " + path));
  return cfg;
}

}  // namespace tolvo::lib::kube
