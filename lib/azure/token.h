// The Azure Active Directory (v1) token of a service principal: the client-credentials grant
//
//   POST <endpoint>/<tenant>/oauth2/token?api-version=1.0
//   grant_type=client_credentials&client_id=..&client_secret=..&resource=..
//
// fetched on first use and kept, under a lock, until kTokenRefreshMargin before it expires
// ("expires_in" arrives as a number or as a decimal text). Tokens are shared by every source of
// the same endpoint, tenant, client, secret and resource in the process, so that stores and
// clients made anew on every pass do not sign in every time.
//
// The secret and the token never reach a log line or an error text. Limits: those of api.h.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/clock/clock.h"
#include "lib/errors/errors.h"

namespace tolvo::lib::azure {

inline constexpr std::chrono::minutes kTokenRefreshMargin{5};

struct TokenReply {
  std::string access_token;
  std::chrono::seconds expires_in{0};
};

// Decodes a token reply; a reply without access_token or with an "expires_in" that is neither
// a non-negative number nor a decimal text is an error.
Result<TokenReply> ParseTokenReply(std::string_view json);

struct TokenOptions {
  std::string endpoint = "https://login.microsoftonline.com";  // Active Directory, no path
  std::string tenant;
  std::string client_id;
  std::string client_secret;
  std::string resource = "https://management.azure.com/";
  const clock::Clock* clock = nullptr;  // null: the process-wide clock (expiry)
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid access token, fetched when none is kept or it is about to expire.
  virtual Result<std::string> Token() const = 0;
};

using TokenSourcePtr = std::shared_ptr<const TokenSource>;

// An empty client id or secret is refused ("parameter 'clientID' cannot be empty", "parameter
// 'secret' cannot be empty"); nothing is sent here.
Result<TokenSourcePtr> NewServicePrincipalToken(TokenOptions options);

// Forgets every kept token (for tests).
void ForgetTokens();

}  // namespace tolvo::lib::azure
