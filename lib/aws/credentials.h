// The default credential chain: where a process on an EC2 instance finds its AWS keys.
//
// In order, the first that yields keys wins:
// 1. the environment: AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
//    AWS_SECRET_KEY), AWS_SESSION_TOKEN;
// 2. the shared credentials file: AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials,
//    section AWS_PROFILE (else "default"), keys aws_access_key_id, aws_secret_access_key,
//    aws_session_token;
// 3. the instance's role through the metadata service: the role named by
//    /latest/meta-data/iam/security-credentials/ (a name of IAM's characters only; anything
//    else is refused before it reaches a URL) and its temporary keys, taken again five minutes
//    before their "Expiration".
// A missing source is skipped; a source that is present but broken (a file that cannot be
// parsed, a role document with an error code) is an error of its own, so that a broken
// configuration is not hidden behind a later source.
//
// Thread-safe: the keys found are kept under a lock. Keys are secrets: no error text and no
// log line carries them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/aws/imds.h"
#include "lib/aws/sigv4.h"
#include "lib/clock/clock.h"
#include "lib/errors/errors.h"

namespace tolvo::lib::aws {

// Temporary keys are renewed this long before they expire.
inline constexpr std::chrono::minutes kCredentialsRefreshMargin{5};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Keys to sign the next request with.
  virtual Result<Credentials> Retrieve() = 0;
};

using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

// Fixed keys (tests, and callers that were handed keys).
CredentialsProviderPtr StaticCredentials(Credentials creds);

struct ChainOptions {
  // Reads an environment variable (unset: getenv).
  std::function<std::optional<std::string>(const char*)> getenv;
  ImdsClientPtr imds;                   // null: the role step is skipped
  const clock::Clock* clock = nullptr;  // null: the process-wide clock
};

CredentialsProviderPtr NewDefaultCredentialChain(ChainOptions options);

// Parses the role credentials document of the metadata service.
struct RoleCredentials {
  Credentials creds;
  std::chrono::system_clock::time_point expiration;
};
Result<RoleCredentials> ParseRoleCredentials(std::string_view json);

// IAM's name characters: letters, digits and "+=,.@_-", 1 to 128 of them.
bool IsValidRoleName(std::string_view name);

}  // namespace tolvo::lib::aws
