/*
 * Finds the keys that AWS requests are signed with, either fixed ones or ones looked up along a
 * chain of sources. A lookup first tries the keys it holds, then the environment, the shared file
 * and the instance role, and stops at the first source that yields keys or fails. A source reports
 * "not here" as an empty optional and "here but broken" as an error, and this difference decides
 * whether the chain goes on. What was found stays in the chain object under its mutex, with an
 * expiry only when it came from the role.
 */
#include "lib/aws/credentials.h"

#include <ini.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace tolvo::lib::aws {
namespace {

// Needs no lock: creds_ is not changed after construction, and callers get copies.
class Static final : public CredentialsProvider {
 public:
  explicit Static(Credentials c) : creds_(std::move(c)) {}
  Result<Credentials> Retrieve() override { return creds_; }

 private:
  Credentials creds_;
};

struct IniRead {
  std::string profile;
  bool found = false;
  Credentials creds;
};

// inih handler, called once per name and value; returning 0 would be reported as a parse error, so
// other sections and unknown names also return 1. The section must match exactly: profile "dev"
// does not match "[profile dev]". A repeated name overwrites the earlier value.
int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<IniRead*>(user);
  if (r->profile != section) return 1;
  // Set by any name in the section, so a profile without entries counts as missing, while one with
  // only unrelated entries counts as present and then fails the key check.
  r->found = true;
  const std::string n = name;
  if (n == "aws_access_key_id") r->creds.access_key_id = value;
  if (n == "aws_secret_access_key") r->creds.secret_access_key = value;
  if (n == "aws_session_token") r->creds.session_token = value;
  return 1;
}

class Chain final : public CredentialsProvider {
 public:
  explicit Chain(ChainOptions o) : o_(std::move(o)) {
    if (!o_.getenv) {
      o_.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
      };
    }
  }

  Result<Credentials> Retrieve() override {
    // Held across the file read and the metadata calls too, so concurrent callers wait for one
    // lookup and then share its result.
    std::lock_guard lock(mu_);
    const auto now = Clock().Now();
    // Keys without an expiry are kept as long as this object lives, so later changes to the
    // environment or file are not seen. With an expiry of 12:00 and the margin of 5 minutes, a
    // call at 11:54 gets the cached keys and one at 11:55 looks them up again.
    if (cached_ && (!expires_ || now + kCredentialsRefreshMargin < *expires_)) return *cached_;
    // Both are cleared before the lookup: if it fails, the next call starts again at the
    // environment, and keys found there do not inherit an old role expiry.
    cached_.reset();
    expires_.reset();
    if (auto env = FromEnvironment()) {
      cached_ = *env;
      return *cached_;
    }
    auto file = FromSharedFile();
    if (!file) return Fail(file.error());
    if (*file) {
      cached_ = **file;
      return *cached_;
    }
    if (o_.imds) {
      auto role = FromRole();
      if (!role) return Fail(role.error());
      cached_ = role->creds;
      expires_ = role->expiration;
      return *cached_;
    }
    return Fail(Error::New("NoCredentialProviders: no valid providers in chain"));
  }

 private:
  const clock::Clock& Clock() const { return o_.clock ? *o_.clock : clock::DefaultClock(); }
  std::string Env(const char* name) const { return o_.getenv(name).value_or(""); }

  // Half a pair is treated as no source at all, so the chain moves on; the shared file step makes
  // an error of the same case. The two names of a pair fall back independently of each other.
  std::optional<Credentials> FromEnvironment() const {
    Credentials c;
    c.access_key_id = Env("AWS_ACCESS_KEY_ID");
    if (c.access_key_id.empty()) c.access_key_id = Env("AWS_ACCESS_KEY");
    c.secret_access_key = Env("AWS_SECRET_ACCESS_KEY");
    if (c.secret_access_key.empty()) c.secret_access_key = Env("AWS_SECRET_KEY");
    c.session_token = Env("AWS_SESSION_TOKEN");
    if (!c.Valid()) return std::nullopt;
    return c;
  }

  // Keys of the profile; none when the file or the profile is missing.
  Result<std::optional<Credentials>> FromSharedFile() const {
    std::string path = Env("AWS_SHARED_CREDENTIALS_FILE");
    if (path.empty()) {
      const std::string home = Env("HOME");
      // Without a home directory there is no default path to try, which counts as a missing
      // source.
      if (home.empty()) return std::optional<Credentials>();
      path = home + "/.aws/credentials";
    }
    auto text = fs::ReadFile(path);
    if (!text) {
      if (text.error().IsNotExist()) return std::optional<Credentials>();
      return Fail(Error::New("SharedCredsLoad: failed to load shared credentials file " + path +
                             ": " + text.error().Text()));
    }
    IniRead r;
    r.profile = Env("AWS_PROFILE");
    if (r.profile.empty()) r.profile = "default";
    // Gives 0 on success, otherwise the number of the first line that failed, which goes into the
    // error text.
    const int rc = ini_parse_string(text->c_str(), OnIniValue, &r);
    if (rc != 0) {
      return Fail(Error::New("SharedCredsLoad: failed to load shared credentials file " + path +
                             ": parse error on line " + std::to_string(rc)));
    }
    if (!r.found) return std::optional<Credentials>();
    if (!r.creds.Valid()) {
      return Fail(Error::New("SharedCredsAccessKey: shared credentials " + r.profile + " in " +
                             path + " lack aws_access_key_id or aws_secret_access_key"));
    }
    return std::optional<Credentials>(r.creds);
  }

  Result<RoleCredentials> FromRole() const {
    auto roles = o_.imds->GetMetadata("iam/security-credentials/");
    if (!roles)
      return Fail(Error::Wrap(roles.error(), "EC2RoleRequestError: no EC2 instance role found"));
    std::string role = *roles;
    // The listing may hold several lines; only the first is used, without its trailing carriage
    // return and blanks.
    if (auto nl = role.find('\n'); nl != std::string::npos) role.resize(nl);
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    if (!IsValidRoleName(role)) {
      // Cut to 140 bytes so that an unexpected page in place of a name cannot flood the error
      // text.
      return Fail(Error::New("EC2RoleRequestError: the metadata service names an invalid role " +
                             strconv::Quote(role.substr(0, 140))));
    }
    auto doc = o_.imds->GetMetadata("iam/security-credentials/" + role);
    if (!doc)
      return Fail(Error::Wrap(doc.error(), "EC2RoleRequestError: failed to get " + role +
                                               " EC2 instance role credentials"));
    return ParseRoleCredentials(*doc);
  }

  ChainOptions o_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
  std::optional<std::chrono::system_clock::time_point> expires_;
};

}  // namespace

CredentialsProviderPtr StaticCredentials(Credentials creds) {
  return std::make_shared<Static>(std::move(creds));
}

CredentialsProviderPtr NewDefaultCredentialChain(ChainOptions options) {
  return std::make_shared<Chain>(std::move(options));
}

bool IsValidRoleName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("+=,.@_-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Result<RoleCredentials> ParseRoleCredentials(std::string_view json) {
  // With exceptions turned off, malformed input comes back as a discarded value instead of being
  // thrown.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::New("EC2RoleRequestError: the role credentials are not a JSON object"));
  }
  auto text = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    // A missing key and a value that is not a string both read as empty, so the checks below
    // handle them alike.
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A document without a "Code" is accepted; only a code other than "Success" is refused.
  if (const std::string code = text("Code"); !code.empty() && code != "Success") {
    return Fail(
        Error::New("EC2RoleRequestError: the role credentials report " + strconv::Quote(code)));
  }
  RoleCredentials r;
  r.creds = {text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
  if (!r.creds.Valid())
    return Fail(Error::New("EC2RoleRequestError: the role credentials lack their keys"));
  // Required, because without it the chain would keep temporary keys for ever.
  auto exp = gofmt::ParseRFC3339(text("Expiration"));
  if (!exp)
    return Fail(Error::New("EC2RoleRequestError: the role credentials carry no valid Expiration"));
  r.expiration = *exp;
  return r;
}

}  // namespace tolvo::lib::aws
