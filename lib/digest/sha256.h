// SHA-256 in one place: the digest of bytes (raw or as lower-case hexadecimal), an incremental
// hasher, the digest of a file's content, the digest of zero bytes under one name, and
// HMAC-SHA256, one-shot or under a key prepared once.
//
//   std::string etag = lib::digest::Sha256Hex(body);           // 64 lower-case hex characters
//   if (etag == lib::digest::kEmptySha256Hex) ...               // the digest of ""
//   lib::digest::Sha256 h;  h.Update(a);  h.Update(b);  auto raw = h.Final();
//   auto mac = lib::digest::HmacSha256(key, message);          // HMAC-SHA256 (RFC 2104)
//   const lib::digest::HmacSha256Key prepared(key);            // once per key ...
//   auto same = prepared.Mac(message);                         // ... then per message
//
// Over OpenSSL's low-level SHA-256 functions (deprecated in OpenSSL 3, still provided): the same
// code as EVP's digest without its dispatch through the provider on every call, which cost a
// third of a short digest, and with no context on the heap. The functions are thread-safe; one
// Sha256 object belongs to one thread; one HmacSha256Key may serve any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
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

// HMAC-SHA256 under one key, prepared once: the hash states after the key's inner and outer
// padded blocks are kept, so that a MAC hashes only the message and the inner digest (two
// blocks fewer than HmacSha256, whose MAC it equals). The states stand for the key itself: they
// are cleansed when the key is destroyed or assigned over, and no function prints them. Mac may
// run on any number of threads at once. A moved-from key may only be destroyed or assigned to.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string_view key);
  HmacSha256Key(HmacSha256Key&&) noexcept = default;
  HmacSha256Key& operator=(HmacSha256Key&&) noexcept = default;

  Sha256Digest Mac(std::string_view message) const;

 private:
  struct States;  // OpenSSL's hash states, kept out of this header
  struct Erase {  // cleanses the states, then frees them
    void operator()(States* s) const;
  };
  std::unique_ptr<States, Erase> states_;
};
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
