// SHA-256 in one place: the digest of bytes (raw or as lower-case hexadecimal), an incremental
// hasher, the digest of a file's content, and the digest of zero bytes under one name.
//
//   std::string etag = lib::digest::Sha256Hex(body);           // 64 lower-case hex characters
//   if (etag == lib::digest::kEmptySha256Hex) ...               // the digest of ""
//   lib::digest::Sha256 h;  h.Update(a);  h.Update(b);  auto raw = h.Final();
//   auto mac = lib::digest::HmacSha256(key, message);          // HMAC-SHA256 (RFC 2104)
//
// Over OpenSSL's EVP. The functions are thread-safe; one Sha256 object belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace tolvo::lib::digest {

// A raw SHA-256 digest.
using Sha256Digest = std::array<unsigned char, 32>;

// The digest of zero bytes in hexadecimal.
inline constexpr std::string_view kEmptySha256Hex =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The digest of zero bytes, raw.
const Sha256Digest& EmptySha256Raw();

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  void Update(const Sha256Digest& d) { Update(d.data(), d.size()); }
  // The digest of everything added; the hasher starts over afterwards.
  Sha256Digest Final();

 private:
  void* ctx_;
};

Sha256Digest Sha256Raw(std::string_view data);
// HMAC-SHA256 (RFC 2104) of the message under the key (its bytes as they are).
Sha256Digest HmacSha256(std::string_view key, std::string_view message);
// The hexadecimal digest of the bytes (64 lower-case characters).
std::string Sha256Hex(std::string_view data);

// The raw digest of the file's content (read in large pieces, following links). Errors:
// "open <path>: ..." (an empty path gives a not-exist error), "read <path>: ...".
Result<Sha256Digest> Sha256RawFile(const std::string& path);

// Lower-case hexadecimal form of bytes.
std::string HexEncode(const unsigned char* data, size_t n);
// The same appended to `out` (whose room a caller may keep from one use to the next).
void AppendHex(std::string& out, const unsigned char* data, size_t n);
inline void AppendHex(std::string& out, const Sha256Digest& d) {
  AppendHex(out, d.data(), d.size());
}
inline std::string HexEncode(const Sha256Digest& d) { return HexEncode(d.data(), d.size()); }
inline std::string HexEncode(std::string_view s) {
  return HexEncode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace tolvo::lib::digest
