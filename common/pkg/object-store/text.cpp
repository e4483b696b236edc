/*
 * Small stateless helpers for trimming, comparing, parsing and hashing header texts.
 */
#include "common/pkg/object-store/text.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>

#include "common/pkg/util/util.h"
#include "lib/digest/sha256.h"
#include "lib/http/http.h"

namespace tolvo::objectstore::text {

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Nothing but white space, or an empty input.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool detail::EqualFoldSameLength(std::string_view a, std::string_view b) {
  return lib::http::EqualFold(a, b);
}

bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Both checks are needed: "12a" converts to 12 but stops before the end. A value beyond int64_t
  // sets ec. A leading "-" is accepted, a leading "+" or space is not.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return lib::digest::HexEncode(md, len);
}

}  // namespace tolvo::objectstore::text
